# The fuzz targets, shared by the libFuzzer build (fuzz/CMakeLists.txt) and the replay tests of the normal build
# (tests/fuzz_replay.cmake). Each target is <name>.cpp here, with its seed corpus in corpus/<name>/ and the inputs
# of past crashes in regressions/<name>/.
set(XDIAG_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(XDIAG_FUZZ_TARGETS init_file record_calls log_reader)
# The log reader and xdiag-dump's output modes are one of the targets; a build without the tools still builds
# them for it.
if(NOT TARGET xdiag_reader)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/reader ${PROJECT_BINARY_DIR}/fuzz-reader)
endif()
if(NOT TARGET xdiag_dump)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/dump ${PROJECT_BINARY_DIR}/fuzz-dump)
endif()

# Adds executable `executable` built from the entry point of fuzz target `name` and `extra` sources.
function(xdiag_add_fuzz_executable executable name)
  add_executable(${executable} ${XDIAG_FUZZ_DIR}/${name}.cpp ${XDIAG_FUZZ_DIR}/stream_check.cpp ${ARGN})
  target_include_directories(${executable} PRIVATE ${XDIAG_FUZZ_DIR})
  target_link_libraries(${executable} PRIVATE xdiag xhost xdiag_reader)
  if(name STREQUAL "log_reader")
    target_link_libraries(${executable} PRIVATE xdiag_dump)
    # The test-side Perfetto reader checks the export.
    target_include_directories(${executable} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  endif()
endfunction()
