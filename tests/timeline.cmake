# The tests of times of day, name records, merged logs and trimmed logs drive xdiag-dump's library.
foreach(_test test_time_of_day test_late_names test_log_merge test_trimmed_log)
  if(TARGET ${_test})
    target_link_libraries(${_test} PRIVATE xdiag_dump)
  endif()
endforeach()
