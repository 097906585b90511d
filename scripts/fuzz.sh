#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one for a bounded time on
# a scratch copy of its committed seed corpus, so the committed corpus never grows.
#
#   scripts/fuzz.sh [seconds]        time per target (default 60)
#   FUZZ_RUNS=10000000 scripts/fuzz.sh
#                                    a fixed number of executions per target instead
# Other settings: FUZZ_TARGETS="version signature" (a subset), FUZZ_JOBS=2 (targets run at
# once, default 1; the machine has 2 cores), VESK_BUILD_ROOT (build/ of the repository; the
# tree is fuzz under it), VESK_JOBS (nproc, build jobs).
#
# Exits non-zero when any target finds a crash, a leak, a sanitizer report or a hang
# (-timeout=10); the inputs that caused them are kept in fuzz-artifacts of the tree and each
# target's output in its fuzz-logs.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
repo=$VESK_ROOT
seconds=${1:-60}
runs=${FUZZ_RUNS:-}
jobs=${FUZZ_JOBS:-1}
build=$VESK_BUILD_ROOT/fuzz
targets=${FUZZ_TARGETS:-"http_response version command_line signature release_statement pe_version redirect bzip2_decoder bspatch"}

case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;; esac
if [ -n "$runs" ]; then
  case "$runs" in *[!0-9]*) echo "FUZZ_RUNS must be a number" >&2; exit 2 ;; esac
fi

# Longest input worth trying, per target: a response with a few headers and chunks; a pair
# of version texts; a command line; a signature file, and a release statement, just past the
# 1024-byte limit; a small executable's headers and resources; a Location; a bzip2 stream of a
# few blocks and a patch of a few entries (small, so each run is quick and the time goes into variety).
max_len() {
  case "$1" in
    http_response) echo 4096 ;;
    version) echo 256 ;;
    command_line) echo 512 ;;
    signature) echo 1100 ;;
    release_statement) echo 1100 ;;
    pe_version) echo 4096 ;;
    redirect) echo 512 ;;
    bzip2_decoder) echo 4096 ;;
    bspatch) echo 4096 ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}
for t in $targets; do max_len "$t" >/dev/null; done

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
# The tree's settings (clang, VESK_FUZZ) are CMakePresets.json's fuzz.
cmake -S "$repo" --preset fuzz -B "$build" "${generator[@]}" >/dev/null
cmake --build "$build" -j"$VESK_JOBS" --target fuzz_targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"

# A small quarantine keeps freed memory hot: the default 256 MiB one has every input touch
# fresh pages, which costs more time in page faults than the parsers take, and inputs here
# are a few KiB, far below what 16 MiB keeps poisoned for use-after-free detection.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run_one() {
  local t=$1
  local corpus="$work/$t"
  mkdir -p "$corpus"
  cp "$repo/tests/fuzz/corpus/$t/." "$corpus/" -R
  local limit=(-max_total_time="$seconds")
  [ -n "$runs" ] && limit=(-runs="$runs")
  "$build/tests/fuzz/${t}_fuzz" "$corpus" "${limit[@]}" -max_len="$(max_len "$t")" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" \
    >"$build/fuzz-logs/$t.log" 2>&1
}

summary() {
  local t=$1 status=$2 log="$build/fuzz-logs/$1.log"
  local execs rate secs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 || true)
  printf '%-14s %s  execs=%s exec/s=%s time=%ss %s\n' "$t" \
    "$([ "$status" = 0 ] && echo ok || echo "FAILED($status)")" "${execs:-?}" "${rate:-?}" "${secs:-?}" "${cov:-}"
  if [ "$status" != 0 ]; then
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|[a-z_]+_fuzz: )' "$log" | head -5 | sed 's/^/    /' || true
    ls "$build/fuzz-artifacts" | grep "^$t-" | sed "s|^|    artifact: $build/fuzz-artifacts/|" || true
  fi
}

failed=0
declare -A target_of=()  # running targets by process id
finish_next() {  # waits for whichever target ends first and prints its line
  local status=0 pid
  wait -n -p pid "${!target_of[@]}" || status=$?
  summary "${target_of[$pid]}" "$status"
  [ "$status" = 0 ] || failed=1
  unset "target_of[$pid]"
}

for t in $targets; do
  while [ "${#target_of[@]}" -ge "$jobs" ]; do finish_next; done
  run_one "$t" &
  target_of[$!]=$t
done
while [ "${#target_of[@]}" -gt 0 ]; do finish_next; done

exit "$failed"
