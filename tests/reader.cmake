# The reader's and xdiag-dump's tests link their libraries; a build without the tools still builds them here.
if(NOT TARGET xdiag_reader)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/reader ${CMAKE_CURRENT_BINARY_DIR}/reader)
endif()
if(NOT TARGET xdiag_dump)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/dump ${CMAKE_CURRENT_BINARY_DIR}/dump)
endif()
target_link_libraries(test_log_reader PRIVATE xdiag_reader)
if(TARGET test_dump_cli)
target_link_libraries(test_dump_cli PRIVATE xdiag_dump)
# The program itself, for the checks of its exit codes as a shell sees them.
target_compile_definitions(test_dump_cli PRIVATE XDIAG_DUMP_PROGRAM="$<TARGET_FILE:xdiag-dump>")
add_dependencies(test_dump_cli xdiag-dump)
endif()
# The deferred messages' reference is {fmt} itself.
find_package(fmt CONFIG REQUIRED)
target_link_libraries(test_deferred_messages PRIVATE xdiag_reader xdiag_dump fmt::fmt)
# --grep is held to the payload as the text output prints it.
target_link_libraries(test_grep_matcher PRIVATE xdiag_dump)
