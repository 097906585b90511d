#!/usr/bin/env bash
# Builds the native tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DVESK_SANITIZE=ON) and runs the unit tests under them; any report fails the run.
#
#   scripts/sanitize.sh                        the default compiler (gcc)
#   CC=clang CXX=clang++ scripts/sanitize.sh   clang
# BUILD_DIR picks the build directory (default build-sanitize in the repository; use a fresh
# one when changing compilers). Extra arguments go to ctest (e.g. -R Http).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-sanitize}

cmake -S "$repo" -B "$build" -DVESK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
asan_common=halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1

# LeakSanitizer stops the process's threads the way a debugger does; where the sandbox forbids
# that it dies with a fatal error of its own, so check once and say when leaks go unchecked.
leaks=1
if ! probe=$(ASAN_OPTIONS=$asan_common:detect_leaks=1 "$build/tests/unit/unit_tests" \
               --gtest_filter='SplitLines.*' 2>&1); then
  if grep -q 'LeakSanitizer has encountered a fatal error\|does not work under ptrace' <<<"$probe"; then
    echo "sanitize.sh: LeakSanitizer cannot run here; leak checking is off for this run" >&2
    leaks=0
  else
    printf '%s\n' "$probe" >&2
    exit 1
  fi
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-$asan_common:detect_leaks=$leaks}

ctest --test-dir "$build" --output-on-failure "$@"
