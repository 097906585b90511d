# shellcheck shell=bash
# Sourced by the release scripts (sign-release.sh, publish-release.sh, check-release.sh).
# vesk_place_file puts a file in place the one safe way; vesk_read_plain reads one without
# following a link; vesk_valid_version says whether a text is a version the updater reads as
# it is written. vesk_release_tool builds, when it is missing or older than its sources, the
# native program tools/vesk_release (the updater's own core with OpenSSL's libcrypto in CNG's
# place) in VESK_BUILD_ROOT/release-tools (CMakePresets.json's release-tools), or in the tree
# VESK_RELEASE_TREE names (the test command's native tree, which builds it too), and prints its
# path. Needs cmake, the host's c++ and libcrypto's headers (Debian's libssl-dev;
# scripts/ensure-tools.sh installs them). One build at a time: concurrent callers wait for
# each other.

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

vesk_release_tool() {
  local tree=${VESK_RELEASE_TREE:-$VESK_BUILD_ROOT/release-tools} log program
  program=$tree/tools/vesk_release
  # Up to date: nothing it is built from is newer (cmake's own check takes a second).
  # The scripts beside this one are not among them.
  if [ -x "$program" ] && [ -z "$(find "$VESK_ROOT/CMakeLists.txt" "$VESK_ROOT/CMakePresets.json" "$VESK_ROOT/src/update" \
      "$VESK_ROOT/tools" -path "$VESK_ROOT/tools/release" -prune -o -newer "$program" -print -quit 2>/dev/null)" ]; then
    echo "$program"
    return 0
  fi
  mkdir -p "$tree" || return 1
  log=$tree/build.log
  if ! (
    flock 9
    { [ -f "$tree/CMakeCache.txt" ] ||
        cmake -S "$VESK_ROOT" --preset release-tools -B "$tree"; } &&
      cmake --build "$tree" -j"$VESK_JOBS" --target vesk_release &&
      touch "$program"  # up to date now, even when nothing needed linking again
  ) 9>"$tree/.lock" >"$log" 2>&1; then
    cat "$log" >&2
    echo "error: the release tool (tools/vesk_release) did not build; it needs cmake, c++ and libssl-dev" >&2
    return 1
  fi
  echo "$program"
}

# vesk_stage_file SOURCE DESTINATION MODE: SOURCE's bytes with MODE under a fresh name of its
# own in DESTINATION's folder (mktemp creates it, never opening what stands there, so a link
# planted in the folder is never written through), named in VESK_STAGE; vesk_commit_file
# renames it onto DESTINATION in one step (-T: onto the name itself, never into what a link
# there points to). Staging first lets a caller make several files' renames follow each other
# at once. VESK_STAGED lists every staged name, for the caller's exit trap
# (vesk_remove_staged) to remove what was not renamed. vesk_place_file does both.
VESK_STAGED=()
VESK_STAGE=""
vesk_stage_file() {
  [ $# -eq 3 ] || return 1
  local folder=. name=$2
  if [[ $2 == */* ]]; then folder=${2%/*} name=${2##*/}; fi
  VESK_STAGE=$(mktemp "$folder/.$name.XXXXXX") || return 1
  VESK_STAGED+=("$VESK_STAGE")
  cat -- "$1" >"$VESK_STAGE" && chmod "$3" "$VESK_STAGE"
}
vesk_commit_file() {  # STAGED DESTINATION
  mv -fT -- "$1" "$2"
}
vesk_place_file() {
  vesk_stage_file "$@" && vesk_commit_file "$VESK_STAGE" "$2"
}
vesk_remove_staged() {
  local staged left=()
  for staged in "${VESK_STAGED[@]}"; do
    [ ! -e "$staged" ] || left+=("$staged")
  done
  [ ${#left[@]} -eq 0 ] || rm -f -- "${left[@]}"
}

# vesk_valid_version TEXT: a.b.c and nothing else (no line break, no sign, no blank), each
# 0..2147483647 in decimal without a leading zero, as the updater reads a version.
vesk_valid_version() {
  local component='(0|[1-9][0-9]{0,9})'
  [[ $1 =~ ^$component\.$component\.$component$ ]] &&
    [ "${BASH_REMATCH[1]}" -le 2147483647 ] && [ "${BASH_REMATCH[2]}" -le 2147483647 ] &&
    [ "${BASH_REMATCH[3]}" -le 2147483647 ]
}

# vesk_read_plain SOURCE DESTINATION: SOURCE's bytes into DESTINATION when SOURCE is a plain
# file, opened without following a link (O_NOFOLLOW), so a link put there after a check is
# never read through. Fails, writing nothing, otherwise.
vesk_read_plain() {
  python3 - "$1" "$2" <<'PY'
import os, shutil, stat, sys
try:
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
except OSError:
    sys.exit(1)
with os.fdopen(fd, "rb") as source:
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        sys.exit(1)
    with open(sys.argv[2], "wb") as out:
        shutil.copyfileobj(source, out, 1 << 20)
PY
}

# vesk_links_among PATH...: prints the first PATH that is a symbolic link, and fails; the
# release scripts refuse to work in a folder where one stands at a name they read or write.
vesk_links_among() {
  local path
  for path in "$@"; do
    if [ -L "$path" ]; then
      echo "$path"
      return 1
    fi
  done
}
