# The tests of times of day, name records, merged logs and trimmed logs drive xdiag-dump's library.
foreach(_test test_time_of_day test_late_names test_log_merge test_trimmed_log)
  if(TARGET ${_test})
    target_link_libraries(${_test} PRIVATE xdiag_dump)
  endif()
endforeach()

# The fleet queries find DuckDB where scripts/setup --analytics puts it, or in $XDIAG_ANALYTICS_DIR.
if(TARGET test_fleet_queries)
  target_link_libraries(test_fleet_queries PRIVATE xdiag_dump)
  target_compile_definitions(test_fleet_queries PRIVATE XDIAG_SOURCE_TREE="${PROJECT_SOURCE_DIR}")
endif()
