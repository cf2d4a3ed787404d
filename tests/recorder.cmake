# The recorder's tests read the file back through the reader library's recovery.
if(NOT TARGET xdiag_reader)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/reader ${CMAKE_CURRENT_BINARY_DIR}/recorder-reader)
endif()
target_link_libraries(test_recorder_kill PRIVATE xdiag_reader)
target_link_libraries(test_recorder_file PRIVATE xdiag_reader)
target_link_libraries(test_recorder PRIVATE xdiag_reader)
