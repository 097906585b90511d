#!/usr/bin/env bash
# Builds the native tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (CMakePresets.json's sanitize) and runs the unit tests and the fuzz corpora's replay under
# them; any report fails the run.
#
#   scripts/sanitize.sh                        the default compiler (gcc)
#   CC=clang CXX=clang++ scripts/sanitize.sh   clang
# The tree is sanitize under VESK_BUILD_ROOT (build/ of the repository); it keeps the compiler
# it was first configured with, so remove it when changing compilers. VESK_JOBS (nproc) is the
# number of build jobs. Extra arguments go to ctest (e.g. -R Http).
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
repo=$VESK_ROOT
build=$VESK_BUILD_ROOT/sanitize

cmake -S "$repo" --preset sanitize -B "$build" >/dev/null
cmake --build "$build" -j"$VESK_JOBS"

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
