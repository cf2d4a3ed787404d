# Tests of the library's surface: the header as C, the dynamic symbol table, the installed package.
add_executable(c_header c_header.c)
target_link_libraries(c_header PRIVATE xdiag)
target_compile_options(c_header PRIVATE -std=c11 -Wall -Wextra -Werror)
set_target_properties(c_header PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
add_test(NAME interface.c_header COMMAND c_header)

# The headers compile cleanly under -Wall -Wextra -pedantic -Werror in every C and C++ standard clients build with.
foreach(_std c99 c11 c17)
  add_test(NAME interface.header_${_std}
           COMMAND ${CMAKE_C_COMPILER} -std=${_std} -Wall -Wextra -pedantic -Werror -fsyntax-only
                   -I${PROJECT_SOURCE_DIR}/include -x c ${CMAKE_CURRENT_SOURCE_DIR}/header_pedantic.c)
endforeach()
foreach(_std c++11 c++14 c++17 c++20)
  add_test(NAME interface.header_${_std}
           COMMAND ${CMAKE_CXX_COMPILER} -std=${_std} -Wall -Wextra -pedantic -Werror -fsyntax-only
                   -I${PROJECT_SOURCE_DIR}/include -x c++ ${CMAKE_CURRENT_SOURCE_DIR}/header_pedantic.c)
endforeach()

add_test(NAME interface.exports
         COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:xdiag> -DNM=${CMAKE_NM} -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_exports.cmake)

# Install into a scratch prefix (plain builds only: a sanitized library needs a sanitized consumer) and build a small consumer against it with find_package and with pkg-config.
if(XDIAG_SANITIZE STREQUAL "")
add_test(NAME interface.install_consumer
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/consumer
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer-check -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_install.cmake)
set_tests_properties(interface.install_consumer PROPERTIES RUN_SERIAL FALSE TIMEOUT 300)
endif()
