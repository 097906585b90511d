#!/usr/bin/env bash
# The updater's main job on its own, under Wine and Xvfb: builds the x86_64 updater against a
# throwaway release key and a local server, signs a new version of a stand-in application,
# installs the old version in a folder with one copy running, runs the updater and reports
# what happened. The window during the download is saved to out/demo-download.png.
#
# Settings (environment): VESK_DEMO_PORT (18090), VESK_BUILD_ROOT (build/), VESK_DISPLAY
# (first free of :90..:99), VESK_WINEPREFIX (a fresh one under /tmp).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
PORT=${VESK_DEMO_PORT:-18090}
BUILD=${VESK_BUILD_ROOT:-$ROOT/build}/demo-win64
OUT=$ROOT/out
export HOME=${HOME:-/root}

# shellcheck source=scripts/ensure-tools.sh
source "$ROOT/scripts/ensure-tools.sh"
vesk_ensure_tools

WORK=$(mktemp -d /tmp/vesk-demo.XXXXXX)
PREFIX=${VESK_WINEPREFIX:-$WORK/wine}
XVFB_PID=""
trap vesk_end_session EXIT
trap 'exit 130' INT TERM

echo "== release key (throwaway, in $WORK)"
bash scripts/make-release-key.sh "$WORK/release-key.pem" "$WORK/release-public.pem"

echo "== build the updater (x86_64, server 127.0.0.1:$PORT)"
bash scripts/build-windows.sh --arch x86_64 --key "$WORK/release-public.pem" --port "$PORT" \
  --x64-dir "$BUILD" --targets "CorvexaVESKUpdate wininspect fake_vesk"

echo "== the new version of the application: fake_vesk 2.2.0, signed"
mkdir -p "$WORK/release"
x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -s -static -municode -DUNICODE -D_UNICODE \
  '-DFAKE_VESK_VERSION=L"2.2.0"' tests/tools/fake_vesk.cpp -o "$WORK/release/corvexa_vesk.exe"
bash scripts/sign-release.sh "$WORK/release-key.pem" "$WORK/release-public.pem" "$WORK/release/corvexa_vesk.exe" 2.2.0

echo "== wine and display"
DISPLAY_NAME=${VESK_DISPLAY:-}
if [ -z "$DISPLAY_NAME" ]; then
  for n in 90 91 92 93 94 95 96 97 98 99; do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then DISPLAY_NAME=":$n"; break; fi
  done
fi
[ -n "$DISPLAY_NAME" ] || { echo "no free X display in :90..:99" >&2; exit 1; }
if [ ! -e "/tmp/.X11-unix/X${DISPLAY_NAME#:}" ]; then
  Xvfb "$DISPLAY_NAME" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 150); do [ -e "/tmp/.X11-unix/X${DISPLAY_NAME#:}" ] && break; sleep 0.1; done
fi
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY
export DISPLAY=$DISPLAY_NAME WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export VESK_E2E_WINEPREFIX=$PREFIX VESK_E2E_DISPLAY=$DISPLAY_NAME
if [ ! -f "$PREFIX/system.reg" ]; then
  timeout 300 wineboot -i >/dev/null 2>&1
fi

echo "== the update"
mkdir -p "$OUT"
timeout 600 python3 scripts/demo.py --build-dir "$BUILD" --release "$WORK/release" --port "$PORT" --out "$OUT"
