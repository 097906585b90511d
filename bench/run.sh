#!/usr/bin/env bash
# The benchmark: the updater's whole update of a signed 64 MiB release from a local server,
# side by side with one bare URLDownloadToFileW under the same Wine and with curl natively;
# peak working sets, executable sizes (x86_64 and i686) and the verification's throughput.
# Prints a table of medians (bench/README.md says what each line means) and leaves it, with
# the raw numbers, in out/bench/.
#
# Each round also times the silent path (no update due) against its floor, min_silent.
#
# BENCH_PATCH=1 measures instead what a patch saves (bench/patch_bench.py): the whole update
# from one release to the next over a paced loopback link (5 and 20 Mbit/s, 50 ms before each
# answer's first byte), with the patch tools/release/publish-release.sh makes and with the whole
# file, for a fix-sized change and for a many-commit one of a large executable
# (out/bench/bench-patch.txt). The large executable is this tree's tests/win/win_tests.exe, and for the many-commit change the
# same program built at BENCH_PATCH_OLD (a commit; default: 60 first-parent commits back; its
# tree in VESK_BUILD_ROOT/bench-old-win64). BENCH_PATCH_SYNTHETIC=1, or an old tree that does not
# build, puts a synthetic pair in its place (many scattered changes and an insert). The fix is
# also measured in a release of BENCH_PATCH_BIG_MIB MiB (20; 0: not), and with
# BENCH_PATCH_FIX_PAIR="REV1 REV2" between win_tests.exe built at two commits a fix apart. BENCH_RUNS (3 there, 1 to
# 20) counts its rounds.
#
# Settings (environment): BENCH_RUNS (5, at least 5), BENCH_RELEASE_MIB (64),
# BENCH_SILENT_ONLY (1: only the silent path against its floor, out/bench/bench-silent.txt),
# BENCH_RUNNING_COPY (1: one copy of the old version runs during each update, so the updater
# has to end it; 0: none), BENCH_STRICT (below); VESK_PORT (18680), VESK_DISPLAY (first free of
# :90..:99), VESK_WINEPREFIX (a fresh one under /tmp; made anew either way), VESK_WINE (the
# 64-bit loader, see scripts/lib.sh), VESK_BUILD_ROOT (build/; the trees are bench-win64 and
# bench-win32 under it).
# Exit status 0 when the measurement went through (a missed target is shown in the table), 2 on
# a failure; with BENCH_STRICT=1 a missed target gives 1.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
ROOT=$VESK_ROOT
cd "$ROOT"
RUNS=${BENCH_RUNS:-5}
PORT=${VESK_PORT:-18680}
BUILD_X64=$VESK_BUILD_ROOT/bench-win64
BUILD_I686=$VESK_BUILD_ROOT/bench-win32
RELEASE_MIB=${BENCH_RELEASE_MIB:-64}
OUT=$ROOT/out/bench
export HOME=${HOME:-/root}

# shellcheck source=scripts/ensure-tools.sh
source "$ROOT/scripts/ensure-tools.sh"
vesk_ensure_bench_tools

vesk_make_work bench
WORK=$VESK_WORK
PREFIX=${VESK_WINEPREFIX:-$WORK/wine}
vesk_session_traps

# A throwaway key pair, kept in the build tree so a second run does not rebuild everything;
# its private half never leaves this machine's build directory.
KEYS=$BUILD_X64/bench-key
if [ ! -f "$KEYS/release-key.pem" ] || [ ! -f "$KEYS/release-public.pem" ]; then
  mkdir -p "$KEYS"
  rm -f "$KEYS/release-key.pem" "$KEYS/release-public.pem"
  bash tools/release/make-release-key.sh "$KEYS/release-key.pem" "$KEYS/release-public.pem" >/dev/null
fi

PATCH=${BENCH_PATCH:-0}
targets="CorvexaVESKUpdate fake_vesk fake_vesk_new min_download min_silent floor_update peak_memory verify_speed"
[ "$PATCH" != 1 ] || targets="$targets win_tests"
echo "== build: x86_64 updater and tools (server 127.0.0.1:$PORT), i686 updater for its size"
timeout 1800 bash scripts/build-windows.sh --arch x86_64 --key "$KEYS/release-public.pem" --port "$PORT" \
  --with-tests --x64-dir "$BUILD_X64" --targets "$targets" \
  >"$WORK/build-x64.log" 2>&1 || { tail -40 "$WORK/build-x64.log"; exit 2; }
timeout 1800 bash scripts/build-windows.sh --arch i686 --key "$KEYS/release-public.pem" --port "$PORT" \
  --i686-dir "$BUILD_I686" --targets "CorvexaVESKUpdate" \
  >"$WORK/build-i686.log" 2>&1 || { tail -40 "$WORK/build-i686.log"; exit 2; }

if [ "$PATCH" = 1 ]; then
  # shellcheck source=bench/patch-cases.sh
  source "$ROOT/bench/patch-cases.sh"
  vesk_patch_cases "$WORK/cases" || exit 2
  vesk_use_wine "$VESK_WINE"
  vesk_start_display DISPLAY_NAME "${VESK_DISPLAY:-}" || exit 2
  export DISPLAY=$DISPLAY_NAME
  vesk_prefix_env "$PREFIX"
  echo "== measuring what a patch saves (${BENCH_RUNS:-3} rounds; display $DISPLAY, prefix $PREFIX)"
  mkdir -p "$OUT"
  timeout 3000 python3 bench/patch_bench.py --build-x64 "$BUILD_X64" --build-i686 "$BUILD_I686" \
    --cases "$WORK/cases" --port "$PORT" --runs "${BENCH_RUNS:-3}" --out "$OUT" --work "$WORK" || {
    echo "the benchmark failed" >&2
    exit 2
  }
  exit 0
fi

echo "== the release: fake_vesk 2.2.0 padded to $RELEASE_MIB MiB with random bytes, signed"
mkdir -p "$WORK/release"
release=$WORK/release/corvexa_vesk.exe
cp "$BUILD_X64/tests/tools/fake_vesk_new.exe" "$release"
# Bytes after the last section are never mapped, so the program still runs; random ones
# keep any compression on the way from helping.
pad=$(( RELEASE_MIB * 1024 * 1024 - $(stat -c %s "$release") ))
head -c "$pad" /dev/urandom >>"$release"
bash tools/release/sign-release.sh "$KEYS/release-key.pem" "$KEYS/release-public.pem" "$release" 2.2.0 >/dev/null

echo "== display and wine"
vesk_use_wine "$VESK_WINE"
vesk_start_display DISPLAY_NAME "${VESK_DISPLAY:-}" || exit 2
export DISPLAY=$DISPLAY_NAME
# The session's environment only: bench.py makes the prefix itself, anew, through lib.sh; the
# session's end still ends its processes.
vesk_prefix_env "$PREFIX"
echo "display $DISPLAY, prefix $PREFIX, loader $VESK_WINE"

running=()
[ "${BENCH_RUNNING_COPY:-1}" = 1 ] || running=(--no-running-copy)
if [ "${BENCH_SILENT_ONLY:-0}" = 1 ]; then running+=(--silent-only); fi
echo "== measuring ($RUNS rounds)"
mkdir -p "$OUT"
set +e
timeout 3000 python3 bench/bench.py --build-x64 "$BUILD_X64" --build-i686 "$BUILD_I686" \
  --release "$WORK/release" --port "$PORT" --runs "$RUNS" --out "$OUT" --work "$WORK" "${running[@]}"
status=$?
set -e
[ "$status" -le 1 ] || { echo "the benchmark failed (status $status)" >&2; exit 2; }
if [ "$status" = 1 ] && [ "${BENCH_STRICT:-0}" = 1 ]; then
  exit 1
fi
exit 0
