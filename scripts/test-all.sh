#!/usr/bin/env bash
# The whole test command, for a fresh Debian machine (root) or a developer's one:
#   1. installs the missing tools from Debian's packages (scripts/ensure-tools.sh);
#   2. native: builds the native tree and runs its unit tests and the replay of every fuzz
#      target's seed corpus (ctest);
#   3. x86_64: builds the x86_64 tree against a throwaway release key pair and the test server
#      127.0.0.1:VESK_PORT, then, on an Xvfb display and in a Wine prefix of its own, runs its
#      Windows tests (ctest) and the end-to-end suite (tests/e2e/run.py);
#   4. i686: the same for the i686 tree with another key pair, port, display and prefix,
#      through the 32-bit loader, when this machine runs 32-bit Windows programs at all;
#      when it cannot, one line says so and that the tree was built but not run;
#   5. sanitize: the unit tests and the corpus replays again under ASan and UBSan
#      (scripts/sanitize.sh);
#   6. fuzz: each libFuzzer target for a bounded time (scripts/fuzz.sh, VESK_FUZZ_SECONDS, 20: the i686 runs under emulation share the half-hour);
#   7. release: two release builds of this checkout from different folders and settings give
#      the same updaters (tests/release/reproducible.sh), and those updaters signed with
#      Authenticode by tools/release/sign-updater.sh (tests/release/sign_updater_test.py).
# What is CPU-bound runs in the background beside what waits: 5, 6 and 7 from the start, each
# beside the others, the maker's tools' checks once the x86_64 tree is built; the x86_64 runs
# under Wine and then the i686 part stay in the foreground (VESK_SERIAL_STAGES=1: one after
# the other).
# The x86_64 part also checks tools/release/sign-release.sh against its tree's stand-ins
# (tests/release/sign_release_test.py), tools/release/publish-release.sh and check-release.sh
# on the server kit (tests/release/publish_check_test.py), the kit's Apache, nginx, Varnish and
# Squid (tests/release/server_kit_test.py), and its end-to-end suite runs a signed updater.
# Exits non-zero when any step fails. Logs of failed end-to-end tests go to out/e2e/ (x86_64)
# and out/e2e-i686/.
#
#   scripts/test-all.sh [native|x86_64|i686|sanitize|fuzz|release ...]   only those parts (default all)
#
# The end-to-end suites run as VESK_E2E_JOBS shards side by side (4; tests/e2e/run.py --jobs),
# each in a network namespace, a Wine prefix and a display of its own.
# Settings (environment): VESK_BUILD_ROOT (build/ of the repository), VESK_PORT (18080),
# VESK_DISPLAY (first free of :90..:99), VESK_WINEPREFIX (a fresh one under /tmp), VESK_WINE
# (the 64-bit loader, see scripts/lib.sh); for the i686 runs VESK_PORT32 (VESK_PORT + 1),
# VESK_DISPLAY32, VESK_WINEPREFIX32 and VESK_WINE32 alike. The x86_64 runs take the whole
# end-to-end suite; the i686 runs the run.py patterns in E2E_I686 below (the whole updates, a
# refused release, the error box, the start-up's single query and the planted DLLs: under
# qemu's emulation every i686 program runs several times slower, and the fault table's rows
# exercise the same code in both builds). To run other end-to-end tests, give run.py their
# patterns (README).
set -uo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ROOT=$VESK_ROOT
cd "$ROOT"
BUILD=$VESK_BUILD_ROOT
PORT=${VESK_PORT:-18080}
PORT32=${VESK_PORT32:-$((PORT + 1))}
WINE64=$VESK_WINE
# End-to-end shards side by side (tests/e2e/run.py --jobs), each in a network namespace of its own.
E2E_JOBS=${VESK_E2E_JOBS:-4}
OUT=$ROOT/out
STARTED=$(date +%s)
export HOME=${HOME:-/root}

PARTS=("$@")
[ ${#PARTS[@]} -gt 0 ] || PARTS=(native x86_64 i686 sanitize fuzz release)
for part in "${PARTS[@]}"; do
  case "$part" in native | x86_64 | i686 | sanitize | fuzz | release) ;; *)
    echo "usage: $0 [native|x86_64|i686|sanitize|fuzz|release ...]" >&2; exit 2 ;;
  esac
done
wanted() { [[ " ${PARTS[*]} " == *" $1 "* ]]; }

# shellcheck source=scripts/ensure-tools.sh
source "$ROOT/scripts/ensure-tools.sh"
vesk_ensure_tools || exit 1
if wanted x86_64 || wanted release; then
  vesk_ensure_osslsigncode || exit 1  # the signing tests
fi
# The i686 runs need 32-bit Wine (and, on a kernel without 32-bit support, qemu's emulation);
# a machine where neither can be set up still runs everything else and says so below.
WINE32_SETUP=""
if wanted i686 && [ "$(id -u)" = 0 ]; then
  vesk_ensure_wine32 || WINE32_SETUP="32-bit Wine could not be set up here"
  # Chosen by lib.sh before the install.
  if [ "$VESK_WINE32" = wine ] && [ -x /usr/lib/wine/wine ]; then VESK_WINE32=/usr/lib/wine/wine; fi
fi

vesk_make_work test-all
WORK=$VESK_WORK
vesk_session_traps

FAILED=()
SKIPPED=()
NOTES=()
stage() {  # name command...
  local name=$1 t0
  shift
  t0=$(date +%s)
  echo
  echo "== $name"
  if "$@"; then
    echo "== $name: ok ($(( $(date +%s) - t0 )) s)"
    return 0
  fi
  echo "== $name: FAILED ($(( $(date +%s) - t0 )) s)"
  FAILED+=("$name")
  return 1
}

native_build() {
  cmake -S "$ROOT" --preset native -B "$BUILD/native" >/dev/null &&
    timeout 1200 cmake --build "$BUILD/native" -j"$VESK_JOBS"
}

native_tests() {
  timeout 600 ctest --test-dir "$BUILD/native" --output-on-failure --timeout 120 -j"$VESK_JOBS"
}

sanitizer_tests() {
  # The C++ under the sanitizers; the tree's script checks are the native tree's.
  timeout 1200 bash "$ROOT/scripts/sanitize.sh" -L '^(unit|fuzz_corpus)$' -j"$VESK_JOBS"
}

bounded_fuzzing() {
  timeout 1200 bash "$ROOT/scripts/fuzz.sh" "${VESK_FUZZ_SECONDS:-20}"
}

# A throwaway pair per architecture: the build gets the public half, the e2e suite signs with
# the other.
make_key() {  # arch
  mkdir -p "$WORK/keys-$1" &&
    bash "$ROOT/tools/release/make-release-key.sh" "$WORK/keys-$1/release-key.pem" "$WORK/keys-$1/release-public.pem"
}

windows_build() {  # arch tree port
  timeout 2400 bash "$ROOT/scripts/build-windows.sh" --arch "$1" --key "$WORK/keys-$1/release-public.pem" \
    --port "$3" --redirect-hosts "127.0.0.1:$(($3 + 20))" --x64-dir "$2" --i686-dir "$2" --with-tests
}

# The Wine session of one architecture's runs (scripts/lib.sh). Prefixes are made by the
# 64-bit loader either way: Wine's prefixes are 64-bit ones with a 32-bit half.
start_wine() {  # display prefix
  vesk_use_wine "$WINE64"
  vesk_start_session "$1" "$2" || return 1
  echo "display $DISPLAY, prefix $WINEPREFIX"
}

sign_release_tests() {  # tree
  timeout 300 python3 "$ROOT/tests/release/sign_release_test.py" --build-dir "$1"
}

# Built once before the release scripts' tests and the end-to-end suite use it, so none of
# them is charged for its build.
# In a shell of its own: release-tool.sh sources lib.sh, whose session state this one holds.
release_tool() {
  timeout 900 bash -c 'source "$1/tools/release/release-tool.sh" && vesk_release_tool' _ "$ROOT"
}

publish_check_tests() {
  timeout 900 python3 "$ROOT/tests/release/publish_check_test.py"
}

server_kit_tests() {
  timeout 600 python3 "$ROOT/tests/release/server_kit_test.py"
}

reproducible_builds() {
  timeout 1800 bash "$ROOT/tests/release/reproducible.sh" --keep "$WORK/release"
}

sign_updater_tests() {
  timeout 300 python3 "$ROOT/tests/release/sign_updater_test.py" "$WORK"/release/CorvexaVESKUpdate-*.exe
}

# One entry after the other: side by side in one prefix, the process tests (66 copies started)
# and the socket tests have failed under Wine on a loaded machine.
windows_tests() {  # tree
  timeout 900 ctest --test-dir "$1" --output-on-failure --timeout 300
}

E2E_I686=(test_whole_update_ends_running_copies_replaces_and_restarts test_whole_update_served_by_apache_with_php
  test_a_release_that_cannot_be_trusted_changes_nothing test_error_box_then_idle_window_until_closed
  test_ends_at_once_after_exactly_one_version_query test_planted_dlls)

# In the session start_wine opened, with its loader.
e2e_tests() {  # arch tree port artifacts
  local patterns=()
  [ "$1" = i686 ] && patterns=("${E2E_I686[@]}")
  rm -rf "$4"
  timeout 1800 python3 "$ROOT/tests/e2e/run.py" --build-dir "$2" --key "$WORK/keys-$1/release-key.pem" \
    --port "$3" --artifacts "$4" --jobs "$E2E_JOBS" "${patterns[@]}"
}

# The maker's tools' checks: the release scripts against the x86_64 tree's stand-ins, the
# publication and live check on the server kit, the kit's web servers and caches. They need the
# x86_64 tree and nothing of Wine.
maker_checks() {  # tree
  if stage "x86_64: the release scripts' native program" release_tool; then
    stage "x86_64: tools/release/sign-release.sh" sign_release_tests "$1"
    stage "x86_64: tools/release/publish-release.sh and check-release.sh" publish_check_tests
  else
    SKIPPED+=("x86_64: tools/release/sign-release.sh" "x86_64: tools/release/publish-release.sh and check-release.sh")
  fi
  stage "x86_64: the server kit's web servers and caches" server_kit_tests
}

# One architecture's Windows tests and end-to-end suite under Wine, on its built tree.
arch_wine_runs() {  # arch tree port display prefix loader artifacts
  local arch=$1 tree=$2 port=$3 display=$4 prefix=$5 loader=$6 artifacts=$7
  local runs=("$arch: windows tests under wine" "$arch: end-to-end tests")
  if ! stage "$arch: wine and display" start_wine "$display" "$prefix"; then
    SKIPPED+=("${runs[@]}")
    return
  fi
  if [ "$arch" = i686 ]; then
    echo
    echo "== i686: does this machine run 32-bit Windows programs ($loader)?"
    if ! vesk_runs_32bit "$loader" "$tree/tests/win/win_tests.exe" --gtest_list_tests; then
      NOTES+=("i686: this machine cannot run 32-bit Windows programs (${WINE32_SETUP:+$WINE32_SETUP; }$VESK_32BIT_REASON); the i686 tree was built but not run")
      echo "${NOTES[-1]}"
      vesk_end_prefix "$prefix"
      return
    fi
    echo "yes"
  fi
  vesk_use_wine "$loader"
  stage "${runs[0]}" windows_tests "$tree"
  stage "${runs[1]}" e2e_tests "$arch" "$tree" "$port" "$artifacts"
  # Its wineserver stays up for the whole session otherwise (wineserver -p).
  vesk_end_prefix "$prefix"
}

# The i686 runs whole: its key, its build, then its Wine runs.
i686_runs() {
  local runs=("i686: windows tests under wine" "i686: end-to-end tests")
  if ! stage "i686: release key" make_key i686 || ! stage "i686: build" windows_build i686 "$BUILD/win32" "$PORT32"; then
    SKIPPED+=("${runs[@]}")
    return
  fi
  arch_wine_runs i686 "$BUILD/win32" "$PORT32" "${VESK_DISPLAY32:-}" "${VESK_WINEPREFIX32:-$WORK/wine32}" \
    "$VESK_WINE32" "$OUT/e2e-i686"
}

# Groups of stages that run in the background beside the rest: what is CPU-bound (the
# sanitizers, fuzzing, the release builds, the i686 build) and what waits on servers (the maker's
# checks) overlaps the end-to-end suites, which mostly wait on time-outs and servers. Each
# group's output goes to a log of its own, printed with its verdicts at the end, in the order
# the groups started. VESK_SERIAL_STAGES=1 runs each group in the foreground where it would
# start, one after the other.
GROUPS_STARTED=()
in_background() {  # name function [args...]
  local name=$1
  shift
  GROUPS_STARTED+=("$name")
  if [ "${VESK_SERIAL_STAGES:-0}" = 1 ]; then
    "$@"
    return
  fi
  # A session of its own: a Wine session it opens ends with it, and this shell's traps (which
  # end this shell's sessions and remove the work folder) are not its own.
  (
    VESK_PREFIXES=()
    VESK_XVFB_PIDS=()
    VESK_WORK=""
    vesk_session_traps
    FAILED=()
    SKIPPED=()
    NOTES=()
    "$@"
    {
      printf 'failed\t%s\n' "${FAILED[@]}"
      printf 'skipped\t%s\n' "${SKIPPED[@]}"
      printf 'note\t%s\n' "${NOTES[@]}"
    } >"$WORK/group-$name.verdicts"
  ) >"$WORK/group-$name.log" 2>&1 </dev/null &
  GROUP_PIDS+=("$!")
}
GROUP_PIDS=()

release_stages() {
  if stage "release: reproducible builds" reproducible_builds; then
    stage "release: signing the updater" sign_updater_tests
  else
    SKIPPED+=("release: signing the updater")
  fi
}
# Three groups, not one after the other: on many cores they take a core or two each, and on
# two the foreground's waits are filled either way.
if wanted sanitize; then in_background sanitize stage "unit tests under sanitizers" sanitizer_tests; fi
if wanted fuzz; then in_background fuzz stage "bounded fuzzing" bounded_fuzzing; fi
if wanted release; then in_background release release_stages; fi

if wanted native; then
  if stage "native build" native_build; then
    # The release tool is one of the native tree's programs: the release scripts take it there.
    export VESK_RELEASE_TREE=$BUILD/native
    stage "native unit tests" native_tests
  else
    SKIPPED+=("native unit tests")
  fi
fi
if wanted x86_64; then
  if stage "x86_64: release key" make_key x86_64 && stage "x86_64: build" windows_build x86_64 "$BUILD/win64" "$PORT"; then
    in_background maker maker_checks "$BUILD/win64"
    arch_wine_runs x86_64 "$BUILD/win64" "$PORT" "${VESK_DISPLAY:-}" "${VESK_WINEPREFIX:-$WORK/wine64}" "$WINE64" \
      "$OUT/e2e"
  else
    SKIPPED+=("x86_64: windows tests under wine" "x86_64: end-to-end tests" "x86_64: the release scripts' checks")
  fi
fi
# The i686 part comes after the x86_64 runs under Wine: two suites under Wine at once beside
# the builds were seen to load the machine past what the rows' time bounds bear (a planted-DLL
# row's updater killed, a bar sampled once), on eight processors as on two.
if wanted i686; then i686_runs; fi
if [ ${#GROUP_PIDS[@]} -gt 0 ]; then
  echo
  echo "== waiting for the stages in the background (${GROUPS_STARTED[*]})"
  wait "${GROUP_PIDS[@]}"
fi
if [ "${VESK_SERIAL_STAGES:-0}" != 1 ]; then
  for name in "${GROUPS_STARTED[@]}"; do
    echo
    echo "==== in the background: $name"
    cat "$WORK/group-$name.log"
    if [ -f "$WORK/group-$name.verdicts" ]; then
      while IFS=$'\t' read -r kind text; do
        [ -n "$text" ] || continue
        case "$kind" in
          failed) FAILED+=("$text") ;;
          skipped) SKIPPED+=("$text") ;;
          note) NOTES+=("$text") ;;
        esac
      done <"$WORK/group-$name.verdicts"
    else
      FAILED+=("the stages in the background: $name (ended without a verdict)")
    fi
  done
fi

echo
echo "test-all: $(( $(date +%s) - STARTED )) s"
if [ ${#NOTES[@]} -gt 0 ]; then
  printf '%s\n' "${NOTES[@]}"
fi
if [ ${#SKIPPED[@]} -gt 0 ]; then
  printf 'not run (an earlier step failed): %s\n' "${SKIPPED[@]}"
fi
if [ ${#FAILED[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${FAILED[@]}"
  exit 1
fi
echo "test-all: everything passed"
