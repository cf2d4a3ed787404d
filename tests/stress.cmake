# The concurrency stress program and its two runs: a buffer that holds everything, and a small one whose parts
# are overwritten before the drain reaches them. Larger runs: xdiag_stress --records-per-thread N (see --help).
add_executable(xdiag_stress ${CMAKE_CURRENT_SOURCE_DIR}/stress/stress.cpp)
if(NOT TARGET xdiag_reader)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/reader ${CMAKE_CURRENT_BINARY_DIR}/reader)
endif()
target_link_libraries(xdiag_stress PRIVATE xdiag xhost xdiag_reader nlohmann_json::nlohmann_json)
target_include_directories(xdiag_stress PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
add_test(NAME stress.big_buffer
         COMMAND xdiag_stress --buffer 134217728 --records-per-thread 100000 --expect-no-loss)
add_test(NAME stress.small_buffer
         COMMAND xdiag_stress --buffer 65536 --records-per-thread 100000 --drain-every 8000 --expect-loss
                 --log-file ${CMAKE_CURRENT_BINARY_DIR}/stress_small_buffer.trc1)
add_test(NAME stress.rebuild_during_append
         COMMAND xdiag_stress --rebuilds 3000 --buffer 65536 --records-per-thread 50000)
set_tests_properties(stress.big_buffer stress.small_buffer stress.rebuild_during_append PROPERTIES TIMEOUT 300)
