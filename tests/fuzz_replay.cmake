# The fuzz targets' seed corpora and past crash inputs, replayed in every build by a small main() instead of
# libFuzzer, so a fixed crash stays fixed.
include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
foreach(_name ${XDIAG_FUZZ_TARGETS})
  xdiag_add_fuzz_executable(replay_${_name} ${_name} ${XDIAG_FUZZ_DIR}/replay_main.cpp)
  set(_inputs ${XDIAG_FUZZ_DIR}/corpus/${_name})
  if(IS_DIRECTORY ${XDIAG_FUZZ_DIR}/regressions/${_name})
    list(APPEND _inputs ${XDIAG_FUZZ_DIR}/regressions/${_name})
  endif()
  add_test(NAME fuzz.replay.${_name} COMMAND replay_${_name} ${_inputs})
endforeach()
