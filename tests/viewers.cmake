# The exports' own tests link the dump library, which reader.cmake (included before this file) provides in
# every build.
foreach(_test test_proto_writer test_perfetto_writer test_span_matcher)
  target_link_libraries(${_test} PRIVATE xdiag_dump)
endforeach()
