# The exports' own tests link the dump library, which reader.cmake (included before this file) provides in
# every build.
foreach(_test test_proto_writer test_perfetto_writer test_span_matcher test_named_spans)
  target_link_libraries(${_test} PRIVATE xdiag_dump)
endforeach()

# speedscope in headless Chromium reads the demo's Chrome trace and shows its spans. Skipped where scripts/setup
# --viewer has not installed Chromium and speedscope; the screenshot stays in viewer-check/.
if(TARGET xdiag-demo AND TARGET xdiag-dump)
  set(_viewer_dir "${PROJECT_SOURCE_DIR}/build-viewer")
  if(DEFINED ENV{XDIAG_VIEWER_DIR})
    set(_viewer_dir "$ENV{XDIAG_VIEWER_DIR}")
  endif()
  set(XDIAG_VIEWER_DIR "${_viewer_dir}" CACHE PATH "Where scripts/setup --viewer installs speedscope")
  add_test(NAME viewer.speedscope_shows_spans
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_viewer.sh $<TARGET_FILE:xdiag-demo>
                   $<TARGET_FILE:xdiag-dump> ${CMAKE_CURRENT_BINARY_DIR}/viewer-check ${XDIAG_VIEWER_DIR})
  set_tests_properties(viewer.speedscope_shows_spans PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
