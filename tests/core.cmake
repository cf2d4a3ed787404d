# The scenarios of the record core decode what they drain through the reader library, as a user's reader would.
if(NOT TARGET xdiag_reader)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/reader ${CMAKE_CURRENT_BINARY_DIR}/core-reader)
endif()
foreach(_core_test test_core_small_parts test_core_contention test_core_thread_exit test_core_drain_end
                   test_core_exported)
  if(TARGET ${_core_test})
    target_link_libraries(${_core_test} PRIVATE xdiag_reader)
  endif()
endforeach()
