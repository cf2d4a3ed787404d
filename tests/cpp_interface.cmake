# Format strings that do not fit their arguments do not compile, in C++17 and C++20; a fitting one compiles under
# -Wall -Wextra -pedantic -Werror. Each case is one compiler run, checked for the error the header names.
set(_cases
  "FITS="
  "TOO_FEW_ARGUMENTS=more replacement fields than arguments"
  "TOO_MANY_ARGUMENTS=an argument that no replacement field uses"
  "PRECISION_ON_INTEGER=a format spec that its argument's type cannot take"
  "HEX_ON_TEXT=a format spec that its argument's type cannot take"
  "SIGN_ON_UNSIGNED=a format spec that its argument's type cannot take"
  "FIXED_ON_INTEGER=a format spec that its argument's type cannot take"
  "UNMATCHED_BRACE=the format string does not parse"
  "UNRECORDABLE_ARGUMENT=an argument of a type that cannot be recorded")
foreach(_standard 17 20)
  foreach(_entry ${_cases})
    string(REGEX MATCH "^[A-Z_]+" _case "${_entry}")
    string(REGEX REPLACE "^[A-Z_]+=" "" _expect "${_entry}")
    string(TOLOWER ${_case} _name)
    add_test(NAME cpp_interface.compile_${_standard}.${_name}
             COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} -DSTANDARD=${_standard}
                     -DINCLUDE=${PROJECT_SOURCE_DIR}/include -DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/compile/format_checks.cpp
                     -DCASE=${_case} "-DEXPECT=${_expect}" -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_compile.cmake)
  endforeach()
endforeach()

# The C++ header compiles cleanly in both standards it supports, beside the C header's own check.
foreach(_standard 17 20)
  add_executable(cpp_header_cxx${_standard} ${CMAKE_CURRENT_SOURCE_DIR}/compile/header_pedantic.cpp)
  target_link_libraries(cpp_header_cxx${_standard} PRIVATE xdiag)
  target_compile_options(cpp_header_cxx${_standard} PRIVATE -Wall -Wextra -pedantic -Werror)
  set_target_properties(cpp_header_cxx${_standard} PROPERTIES CXX_STANDARD ${_standard} CXX_STANDARD_REQUIRED ON
                                                             CXX_EXTENSIONS OFF)
  add_test(NAME interface.cpp_header_cxx${_standard} COMMAND cpp_header_cxx${_standard})
endforeach()
