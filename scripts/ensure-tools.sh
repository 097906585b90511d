#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and is missing.
# Also holds the end of a script's Wine session (vesk_end_session), shared by demo.sh and test-all.sh.
# Sourced or run by test-all.sh and demo.sh. Needs root only when something is missing.


VESK_PACKAGES=(cmake g++ make googletest wine wine64 mingw-w64 g++-mingw-w64-x86-64-posix
               g++-mingw-w64-i686-posix xvfb xauth imagemagick librsvg2-bin openssl python3
               ca-certificates clang libclang-rt-14-dev apache2 libapache2-mod-php)

vesk_tools_missing() {
  local tool
  for tool in cmake g++ make wine wineserver wineboot x86_64-w64-mingw32-g++-posix \
              i686-w64-mingw32-g++-posix x86_64-w64-mingw32-windres Xvfb xauth import \
              rsvg-convert openssl python3 clang clang++; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool"; return 0; }
  done
  [ -f /usr/src/googletest/CMakeLists.txt ] || { echo googletest; return 0; }
  # libFuzzer's runtime, for the bounded fuzzing stage.
  compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ||
    { echo libclang-rt-14-dev; return 0; }
  # Apache with PHP serves one whole update in the end-to-end suite, as the maker's server does.
  [ -x /usr/sbin/apache2 ] || { echo apache2; return 0; }
  compgen -G '/usr/lib/apache2/modules/libphp*.so' >/dev/null || { echo libapache2-mod-php; return 0; }
  # wine64 is the loader that runs the x86_64 programs.
  [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 || { echo wine64; return 0; }
  return 0
}

vesk_ensure_tools() {
  local missing
  missing=$(vesk_tools_missing)
  if [ -z "$missing" ]; then
    return 0
  fi
  echo "== installing build and test tools (missing: $missing)"
  if [ "$(id -u)" != 0 ]; then
    echo "error: '$missing' is missing and installing it needs root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${VESK_PACKAGES[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  timeout 900 apt-get update
  timeout 1800 apt-get install -y --no-install-recommends "${VESK_PACKAGES[@]}"
  missing=$(vesk_tools_missing)
  if [ -n "$missing" ]; then
    echo "error: still missing after the install: $missing" >&2
    return 1
  fi
}

# The end of a Wine session started by a script: ends every Windows process of $PREFIX,
# stops the Xvfb started as $XVFB_PID and removes the scratch folder $WORK. For trap EXIT.
vesk_end_session() {
  if [ -n "${PREFIX:-}" ] && [ -d "$PREFIX" ]; then
    WINEPREFIX=$PREFIX timeout 60 wineserver -k >/dev/null 2>&1 || true
  fi
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  if [ -n "${WORK:-}" ]; then
    rm -rf "$WORK"
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  vesk_ensure_tools
fi
