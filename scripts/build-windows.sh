#!/usr/bin/env bash
# Configures and builds the Windows trees (x86_64 and i686) with mingw-w64.
#
#   scripts/build-windows.sh --key PUBLIC.pem [--port PORT | --host HOST] [--redirect-hosts LIST]
#                            [--x64-dir DIR] [--i686-dir DIR] [--arch both|x86_64|i686]
#                            [--targets "TARGET..."] [--with-tests]
#
# --key   the release public key compiled into the updater (required; there is no built-in key)
# --port  a test build: the update server is 127.0.0.1:PORT
# --host  the update server's host (default: the production host of CMakeLists.txt)
# --redirect-hosts  UPDATE_REDIRECT_HOSTS: the other hosts a release may be redirected to,
#               "host" or "host:port" separated by ';' (default: none)
# --with-tests  also the tests, the test tools and the benchmark programs (BUILD_TESTING=ON);
#               without it a tree builds the updater only, as a release does
# Build directories default to win64 and win32 under VESK_BUILD_ROOT (build/ of the
# repository); --targets builds only those CMake targets (default: everything configured).
# VESK_JOBS (nproc) is the number of parallel jobs. For the same commit and key file the
# executables are the same bytes, whatever the folders, the time, zone, locale and jobs.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ROOT=$VESK_ROOT
KEY=""
HOST=""
REDIRECT_HOSTS=""
X64_DIR="$VESK_BUILD_ROOT/win64"
I686_DIR="$VESK_BUILD_ROOT/win32"
ARCH=both
TARGETS=""
TESTING=OFF

usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --key) KEY=$2; shift 2 ;;
    --port) HOST="127.0.0.1:$2"; shift 2 ;;
    --host) HOST=$2; shift 2 ;;
    --redirect-hosts) REDIRECT_HOSTS=$2; shift 2 ;;
    --x64-dir) X64_DIR=$2; shift 2 ;;
    --i686-dir) I686_DIR=$2; shift 2 ;;
    --arch) ARCH=$2; shift 2 ;;
    --targets) TARGETS=$2; shift 2 ;;
    --with-tests) TESTING=ON; shift ;;
    -h|--help) usage ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
[ -n "$KEY" ] || { echo "error: --key PUBLIC.pem is required" >&2; usage; }
[ -f "$KEY" ] || { echo "error: no key file $KEY" >&2; exit 2; }
KEY=$(cd "$(dirname "$KEY")" && pwd)/$(basename "$KEY")

# The tree's own settings (toolchain, build type, tests or not) are its preset's in
# CMakePresets.json: win64 and win32 with the tests, release and release-win32 without.
preset_of() {  # arch
  case "$1-$TESTING" in
    x86_64-ON) echo win64 ;;
    i686-ON) echo win32 ;;
    x86_64-OFF) echo release ;;
    i686-OFF) echo release-win32 ;;
  esac
}

build_tree() {  # arch dir
  local arch=$1 dir=$2
  local settings=(-DUPDATE_PUBLIC_KEY_FILE="$KEY" -DUPDATE_REDIRECT_HOSTS="$REDIRECT_HOSTS")
  if [ -n "$HOST" ]; then
    settings+=(-DUPDATE_SERVER_HOST="$HOST")
  else
    settings+=(-UUPDATE_SERVER_HOST)  # back to the default host, whatever the tree had before
  fi
  echo "== configure $arch in $dir${HOST:+ (server $HOST)}$([ "$TESTING" = ON ] && echo ', with the tests')"
  cmake -S "$ROOT" --preset "$(preset_of "$arch")" -B "$dir" "${settings[@]}" >/dev/null
  echo "== build $arch${TARGETS:+ ($TARGETS)}"
  local target_args=()
  if [ -n "$TARGETS" ]; then
    # A list of target names, split at blanks.
    # shellcheck disable=SC2206
    target_args=(--target $TARGETS)
  fi
  cmake --build "$dir" -j"$VESK_JOBS" "${target_args[@]}"
}

case "$ARCH" in
  both) build_tree x86_64 "$X64_DIR"; build_tree i686 "$I686_DIR" ;;
  x86_64) build_tree x86_64 "$X64_DIR" ;;
  i686) build_tree i686 "$I686_DIR" ;;
  *) echo "error: --arch is both, x86_64 or i686" >&2; exit 2 ;;
esac
