#!/usr/bin/env bash
# The whole test command, for a fresh Debian machine (root) or a developer's one:
#   1. installs the missing tools from Debian's packages (scripts/ensure-tools.sh);
#   2. builds the native tree and runs its unit tests (ctest);
#   3. makes a throwaway release key pair and builds both Windows trees (x86_64, i686)
#      against it and the test server 127.0.0.1:PORT;
#   4. runs the x86_64 tree's Windows tests under Wine (ctest), on an Xvfb display;
#   5. runs the end-to-end suite (tests/e2e/run.py) in the same Wine prefix;
#   6. runs the unit tests again under ASan and UBSan (scripts/sanitize.sh);
#   7. runs each libFuzzer target for a bounded time (scripts/fuzz.sh, VESK_FUZZ_SECONDS, 45).
# Exits non-zero when any step fails. Logs of failed end-to-end tests go to out/e2e/.
#
# Settings (environment): VESK_TEST_PORT (18080), VESK_BUILD_ROOT (build/ of the repository),
# VESK_DISPLAY (first free of :90..:99), VESK_WINEPREFIX (a fresh one under /tmp).
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
PORT=${VESK_TEST_PORT:-18080}
BUILD=${VESK_BUILD_ROOT:-$ROOT/build}
OUT=$ROOT/out
STARTED=$(date +%s)
export HOME=${HOME:-/root}

# shellcheck source=scripts/ensure-tools.sh
source "$ROOT/scripts/ensure-tools.sh"
vesk_ensure_tools || exit 1

WORK=$(mktemp -d /tmp/vesk-test-all.XXXXXX)
PREFIX=${VESK_WINEPREFIX:-$WORK/wine}
XVFB_PID=""
DISPLAY_NAME=""

trap vesk_end_session EXIT
trap 'exit 130' INT TERM

FAILED=()
SKIPPED=()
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
  cmake -S "$ROOT" -B "$BUILD/native" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    timeout 1200 cmake --build "$BUILD/native" -j2
}

native_tests() {
  timeout 600 ctest --test-dir "$BUILD/native" --output-on-failure --timeout 120
}

sanitizer_tests() {
  BUILD_DIR="$BUILD/sanitize" timeout 1200 bash "$ROOT/scripts/sanitize.sh"
}

bounded_fuzzing() {
  BUILD_DIR="$BUILD/fuzz" timeout 1200 bash "$ROOT/scripts/fuzz.sh" "${VESK_FUZZ_SECONDS:-45}"
}

make_key() {  # a throwaway pair: the build gets the public half, the e2e suite signs with the other
  mkdir -p "$WORK/keys" &&
    bash "$ROOT/scripts/make-release-key.sh" "$WORK/keys/release-key.pem" "$WORK/keys/release-public.pem"
}

windows_build() {
  timeout 2400 bash "$ROOT/scripts/build-windows.sh" --key "$WORK/keys/release-public.pem" --port "$PORT" \
    --x64-dir "$BUILD/win64" --i686-dir "$BUILD/win32"
}

start_wine() {
  local n
  if [ -n "${VESK_DISPLAY:-}" ]; then
    DISPLAY_NAME=$VESK_DISPLAY
  else
    for n in 90 91 92 93 94 95 96 97 98 99; do
      if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
        DISPLAY_NAME=":$n"
        break
      fi
    done
  fi
  [ -n "$DISPLAY_NAME" ] || { echo "no free X display in :90..:99"; return 1; }
  n=${DISPLAY_NAME#:}
  if [ ! -e "/tmp/.X11-unix/X$n" ]; then
    Xvfb "$DISPLAY_NAME" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 150); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      sleep 0.1
    done
    [ -e "/tmp/.X11-unix/X$n" ] || { echo "Xvfb did not start on $DISPLAY_NAME"; cat "$WORK/xvfb.log"; return 1; }
  fi
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY
  export DISPLAY=$DISPLAY_NAME WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  echo "display $DISPLAY, prefix $WINEPREFIX"
  if [ ! -f "$PREFIX/system.reg" ]; then
    timeout 300 wineboot -i >/dev/null 2>&1 || { echo "wineboot failed"; return 1; }
  fi
  timeout 30 wineserver -p >/dev/null 2>&1 || true
}

windows_tests() {
  timeout 900 ctest --test-dir "$BUILD/win64" --output-on-failure --timeout 300
}

e2e_tests() {
  rm -rf "$OUT/e2e"
  timeout 1800 python3 "$ROOT/tests/e2e/run.py" --build-dir "$BUILD/win64" \
    --key "$WORK/keys/release-key.pem" --port "$PORT" --prefix "$PREFIX" --display "$DISPLAY_NAME" \
    --artifacts "$OUT/e2e"
}

if stage "native build" native_build; then
  stage "native unit tests" native_tests
else
  SKIPPED+=("native unit tests")
fi

if stage "release key" make_key && stage "windows builds (x86_64, i686)" windows_build; then
  if stage "wine and display" start_wine; then
    stage "windows tests under wine" windows_tests
    stage "end-to-end tests" e2e_tests
  else
    SKIPPED+=("windows tests under wine" "end-to-end tests")
  fi
else
  SKIPPED+=("windows tests under wine" "end-to-end tests")
fi

stage "unit tests under sanitizers" sanitizer_tests
stage "bounded fuzzing" bounded_fuzzing

echo
echo "test-all: $(( $(date +%s) - STARTED )) s"
if [ ${#SKIPPED[@]} -gt 0 ]; then
  printf 'not run (an earlier step failed): %s\n' "${SKIPPED[@]}"
fi
if [ ${#FAILED[@]} -gt 0 ]; then
  printf 'FAILED: %s\n' "${FAILED[@]}"
  exit 1
fi
echo "test-all: everything passed"
