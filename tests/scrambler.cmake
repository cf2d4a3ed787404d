# The scrambler's kernels are compiled into its test as well, so each kernel is checked, not only the one this
# processor makes the library pick. The exported call stays the library's own.
if(TARGET test_scrambler)
  target_sources(test_scrambler PRIVATE ${PROJECT_SOURCE_DIR}/src/log/scrambler_kernels.cpp
                                        ${PROJECT_SOURCE_DIR}/src/log/scrambler_x86.cpp)
  target_include_directories(test_scrambler PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
