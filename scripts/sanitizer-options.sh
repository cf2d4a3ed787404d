# Sourced by .ci/run and by hand: any sanitizer report stops the process with a failure, so a test that hits one
# fails. Leak suppressions name only the copies that the library keeps for the life of the process.
_xdiag_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$_xdiag_scripts/suppressions/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
unset _xdiag_scripts
