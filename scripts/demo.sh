#!/usr/bin/env bash
# The updater's main job on its own, under Wine and Xvfb: builds the x86_64 updater against a
# throwaway release key and a local server, signs a new version of a stand-in application,
# installs the old version in a folder with one copy running, runs the updater and reports
# what happened. The window during the download is saved to out/demo-download.png.
#
# Settings (environment): VESK_PORT (18090), VESK_BUILD_ROOT (build/; the tree is demo-win64
# under it), VESK_DISPLAY (first free of :90..:99), VESK_WINEPREFIX (a fresh one under /tmp),
# VESK_WINE (the 64-bit loader, see scripts/lib.sh).
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ROOT=$VESK_ROOT
cd "$ROOT"
PORT=${VESK_PORT:-18090}
BUILD=$VESK_BUILD_ROOT/demo-win64
OUT=$ROOT/out
export HOME=${HOME:-/root}

# shellcheck source=scripts/ensure-tools.sh
source "$ROOT/scripts/ensure-tools.sh"
vesk_ensure_tools

vesk_make_work demo
WORK=$VESK_WORK
vesk_session_traps

echo "== release key (throwaway, in $WORK)"
bash tools/release/make-release-key.sh "$WORK/release-key.pem" "$WORK/release-public.pem"

echo "== build the updater (x86_64, server 127.0.0.1:$PORT)"
bash scripts/build-windows.sh --arch x86_64 --key "$WORK/release-public.pem" --port "$PORT" \
  --with-tests --x64-dir "$BUILD" --targets "CorvexaVESKUpdate wininspect fake_vesk fake_vesk_new"

echo "== the new version of the application: fake_vesk 2.2.0, signed"
mkdir -p "$WORK/release"
cp "$BUILD/tests/tools/fake_vesk_new.exe" "$WORK/release/corvexa_vesk.exe"
bash tools/release/sign-release.sh "$WORK/release-key.pem" "$WORK/release-public.pem" "$WORK/release/corvexa_vesk.exe" 2.2.0

echo "== wine and display"
vesk_use_wine "$VESK_WINE"
vesk_start_session "${VESK_DISPLAY:-}" "${VESK_WINEPREFIX:-$WORK/wine}"
echo "display $DISPLAY, prefix $WINEPREFIX"

echo "== the update"
mkdir -p "$OUT"
timeout 600 python3 scripts/demo.py --build-dir "$BUILD" --release "$WORK/release" --port "$PORT" --out "$OUT"
