# Tests of the library's surface: the header as C, the dynamic symbol table, the installed package.
add_executable(c_header c_header.c)
target_link_libraries(c_header PRIVATE xdiag)
target_compile_options(c_header PRIVATE -std=c11 -Wall -Wextra -Werror)
set_target_properties(c_header PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
add_test(NAME interface.c_header COMMAND c_header)

# The headers compile cleanly under -Wall -Wextra -pedantic -Werror in every C and C++ standard clients build with;
# a header that stops doing so fails the build, and each program then checks the layout it was compiled with.
foreach(_std c99 c11 c17 cxx11 cxx14 cxx17 cxx20)
  string(REGEX MATCH "[0-9]+$" _number ${_std})
  if(_std MATCHES "^cxx")
    set(_language CXX)
    set(_source header_pedantic.cpp)
  else()
    set(_language C)
    set(_source header_pedantic.c)
  endif()
  add_executable(header_${_std} ${_source})
  target_link_libraries(header_${_std} PRIVATE xdiag)
  target_compile_options(header_${_std} PRIVATE -Wall -Wextra -pedantic -Werror)
  set_target_properties(header_${_std} PROPERTIES ${_language}_STANDARD ${_number} ${_language}_STANDARD_REQUIRED ON
                                                  ${_language}_EXTENSIONS OFF)
  add_test(NAME interface.header_${_std} COMMAND header_${_std})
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
