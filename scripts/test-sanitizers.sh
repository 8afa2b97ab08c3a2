#!/usr/bin/env bash
# Builds the unit and backend tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (./build-asan), then with ThreadSanitizer
# (./build-tsan), and runs them on both sound servers; any report fails the
# run. `scripts/test-sanitizers.sh address` or `... thread` runs one of them.
# The end-to-end and install tests run the tool itself, which these builds
# leave out: they stay with the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."

test_targets=(cli_tests capture_tests session_tests report_tests linux_tests)
tool_tests='(^|\.)e2e\.|^install\.'
suppressions="$PWD/Tests/sanitizers"

# as_is COMMAND...: runs it.
as_is() { "$@"; }

# ThreadSanitizer on g++ 12 cannot lay out its shadow memory where a kernel
# with more random mmap bits than the usual 28 (vm.mmap_rnd_bits, 32 on some
# distributions) may put the program, and stops with "unexpected memory
# mapping". Its binaries run without address randomisation (a personality
# flag that needs no root) where the system allows that, as they are elsewhere.
without_randomisation() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}

# build_and_run SANITIZER DIR LAUNCHER: builds DIR with SANITIZER and runs its
# tests, both through LAUNCHER (the test discovery at build time runs each
# binary), with the sanitizer's options already in the environment.
build_and_run() {
  local sanitizer=$1 dir=$2 launcher=$3 start=$SECONDS
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAR_SANITIZE="$sanitizer" >/dev/null
  "$launcher" cmake --build "$dir" -j "$(nproc)" --target "${test_targets[@]}"
  echo "== $sanitizer: built in $((SECONDS - start)) s"
  start=$SECONDS
  "$launcher" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -E "$tool_tests"
  echo "== $sanitizer: tests ran in $((SECONDS - start)) s"
}

# A report ends the process with status 66, which no test expects: the tool's
# own statuses are 0, 1 and 64, and the session tests' forked children write
# their standard error, and with it any report, into a file not every test reads.
address() {
  ASAN_OPTIONS="exitcode=66:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="exitcode=66:halt_on_error=1:print_stacktrace=1" \
    build_and_run address build-asan as_is
}

# ThreadSanitizer runs a thread of its own in every process, so a test that
# forks a child to record in it (and kill it) always forks a multi-threaded
# process; its child only runs our code and is killed, never joined back.
thread() {
  TSAN_OPTIONS="exitcode=66:halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$suppressions/thread.supp:print_suppressions=0" \
    build_and_run thread build-tsan without_randomisation
}

case "${1:-both}" in
  address) address ;;
  thread) thread ;;
  both)
    address
    thread
    ;;
  *)
    echo "usage: $0 [address|thread]" >&2
    exit 64
    ;;
esac
