# shellcheck shell=bash
# Sourced by the release scripts (sign-release.sh, publish-release.sh, check-release.sh).
# vesk_place_file puts a file in place the one safe way. vesk_release_tool builds, when it is missing or older than its sources, the native program
# tools/vesk_release (the updater's own core with OpenSSL's libcrypto in CNG's place) in
# VESK_BUILD_ROOT/release-tools, and prints its path. Needs cmake, the host's c++ and
# libcrypto's headers (Debian's libssl-dev; scripts/ensure-tools.sh installs them). One build
# at a time: concurrent callers wait for each other.

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

vesk_release_tool() {
  local tree=$VESK_BUILD_ROOT/release-tools log program
  program=$tree/tools/vesk_release
  # Up to date: nothing it is built from is newer (cmake's own check takes a second).
  if [ -x "$program" ] && [ -z "$(find "$VESK_ROOT/CMakeLists.txt" "$VESK_ROOT/src/update" "$VESK_ROOT/tools" \
      -newer "$program" -print -quit 2>/dev/null)" ]; then
    echo "$program"
    return 0
  fi
  mkdir -p "$tree" || return 1
  log=$tree/build.log
  if ! (
    flock 9
    { [ -f "$tree/CMakeCache.txt" ] ||
        cmake -S "$VESK_ROOT" -B "$tree" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release; } &&
      cmake --build "$tree" -j"$VESK_JOBS" --target vesk_release &&
      touch "$program"  # up to date now, even when nothing needed linking again
  ) 9>"$tree/.lock" >"$log" 2>&1; then
    cat "$log" >&2
    echo "error: the release tool (tools/vesk_release) did not build; it needs cmake, c++ and libssl-dev" >&2
    return 1
  fi
  echo "$program"
}

# vesk_place_file SOURCE DESTINATION MODE: SOURCE's bytes as DESTINATION with MODE, written
# under a fresh name of its own in DESTINATION's folder (mktemp creates it, never opening what
# stands there, so a link planted in the folder is never written through), then renamed onto
# DESTINATION in one step (-T: onto the name itself, a link or a link to a folder included,
# never into what it points to). VESK_PLACING names the temporary file meanwhile, for the
# caller's exit trap to remove.
VESK_PLACING=""
vesk_place_file() {
  VESK_PLACING=$(mktemp "$(dirname -- "$2")/.$(basename -- "$2").XXXXXX") || return 1
  cat -- "$1" >"$VESK_PLACING" && chmod "$3" "$VESK_PLACING" && mv -fT -- "$VESK_PLACING" "$2" || return 1
  VESK_PLACING=""
}
