# Tests of the library's surface: the header as C, the dynamic symbol table, the installed package.
add_executable(c_header c_header.c)
target_link_libraries(c_header PRIVATE xdiag)
target_compile_options(c_header PRIVATE -std=c11 -Wall -Wextra -Werror)
set_target_properties(c_header PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
add_test(NAME interface.c_header COMMAND c_header)

# The headers compile cleanly under -Wall -Wextra -pedantic -Werror in every C and C++ standard clients build with;
# a header that stops doing so fails the build, and each program then checks the layout it was compiled with.
foreach(_std 99 11 17)
  add_executable(header_c${_std} header_pedantic.c)
  target_link_libraries(header_c${_std} PRIVATE xdiag)
  target_compile_options(header_c${_std} PRIVATE -Wall -Wextra -pedantic -Werror)
  set_target_properties(header_c${_std} PROPERTIES C_STANDARD ${_std} C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  add_test(NAME interface.header_c${_std} COMMAND header_c${_std})
endforeach()
foreach(_std 11 14 17 20)
  add_executable(header_cxx${_std} header_pedantic.cpp)
  target_link_libraries(header_cxx${_std} PRIVATE xdiag)
  target_compile_options(header_cxx${_std} PRIVATE -Wall -Wextra -pedantic -Werror)
  set_target_properties(header_cxx${_std} PROPERTIES CXX_STANDARD ${_std} CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  add_test(NAME interface.header_cxx${_std} COMMAND header_cxx${_std})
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
