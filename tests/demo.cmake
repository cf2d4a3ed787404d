# End-to-end: the demo runs briefly and xdiag-dump decodes its log. Both programs are needed, so the test exists
# only when the build has them.
if(TARGET xdiag-demo AND TARGET xdiag-dump)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(demo_e2e ${CMAKE_CURRENT_SOURCE_DIR}/e2e/demo_e2e.cpp)
  target_link_libraries(demo_e2e PRIVATE GTest::gtest_main nlohmann_json::nlohmann_json)
  target_compile_definitions(demo_e2e PRIVATE XDIAG_DEMO_PROGRAM="$<TARGET_FILE:xdiag-demo>"
                                              XDIAG_DUMP_PROGRAM="$<TARGET_FILE:xdiag-dump>")
  add_dependencies(demo_e2e xdiag-demo xdiag-dump)
  gtest_discover_tests(demo_e2e DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endif()
