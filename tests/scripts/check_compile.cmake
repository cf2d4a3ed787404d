# Compiles tests/compile/format_checks.cpp with -DCHECK_<CASE> and checks the outcome: CASE FITS must compile
# cleanly, every other case must fail with EXPECT in the compiler's output. Run with -DCOMPILER, -DSTANDARD,
# -DINCLUDE, -DSOURCE, -DCASE and, for failures, -DEXPECT.
execute_process(COMMAND ${COMPILER} -std=c++${STANDARD} -Wall -Wextra -pedantic -Werror -fsyntax-only
                        -I${INCLUDE} -DCHECK_${CASE} ${SOURCE}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(CASE STREQUAL "FITS")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "a fitting format did not compile in C++${STANDARD}:\n${output}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "CHECK_${CASE} compiled in C++${STANDARD}, and must not")
elseif(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "CHECK_${CASE} failed in C++${STANDARD} without \"${EXPECT}\":\n${output}")
endif()
