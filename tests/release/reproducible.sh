#!/usr/bin/env bash
# Builds this commit's release updaters (both architectures, the default host, no tests) twice,
# from two copies of the checkout at different paths, in build folders of different names,
# with a different time zone, locale, number of jobs, umask, source dates and
# SOURCE_DATE_EPOCH, side by side, and fails unless each architecture's two executables are
# the same bytes.
#
#   tests/release/reproducible.sh [--keep DIR]
#
# --keep DIR  copies the first build's executables to DIR/CorvexaVESKUpdate-ARCH.exe (for the
#             signing tests) and the key file they were built with to DIR/release-public.pem
# Takes the checkout's tracked and untracked (not ignored) files as they are now.
set -euo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
ROOT=$VESK_ROOT
KEEP=""
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) KEEP=$2; shift 2 ;;
    *) echo "usage: $0 [--keep DIR]" >&2; exit 2 ;;
  esac
done

vesk_make_work reproducible
WORK=$VESK_WORK
vesk_session_traps
STARTED=$(date +%s)

# The same key file for both, at two paths: only its text goes into the executable.
bash "$ROOT/tools/release/make-release-key.sh" "$WORK/release-key.pem" "$WORK/release-public.pem" >/dev/null
rm -f "$WORK/release-key.pem"

copy_checkout() {  # destination
  mkdir -p "$1"
  git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
    (cd "$ROOT" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' _) |
    tar -C "$ROOT" --null -T - -cf - | tar -C "$1" -xf -
}
A=$WORK/a/CorvexaVESKUpdate
B=$WORK/second-copy/elsewhere/vesk-checkout-b
copy_checkout "$A"
copy_checkout "$B"
cp "$WORK/release-public.pem" "$A/key.pem"
cp "$WORK/release-public.pem" "$WORK/second-copy/keys-b.pem"
find "$B" -type f -exec touch -d "2001-02-03 04:05:06" {} +

build() {  # checkout key x64-dir i686-dir log
  bash "$1/scripts/build-windows.sh" --key "$2" --x64-dir "$3" --i686-dir "$4" >"$5" 2>&1
}
echo "== two release builds side by side"
( umask 022; export TZ=UTC LC_ALL=C VESK_JOBS=1; unset SOURCE_DATE_EPOCH
  build "$A" "$A/key.pem" "$A/build/win64" "$A/build/win32" "$WORK/a.log" ) &
first=$!
sleep 3  # another second on the clock for every step of the second build
( umask 077; export TZ=Asia/Kolkata LC_ALL=C.UTF-8 VESK_JOBS=2 SOURCE_DATE_EPOCH=1000000000
  build "$B" "$WORK/second-copy/keys-b.pem" "$WORK/out-b/x" "$WORK/out-b/y" "$WORK/b.log" ) &
second=$!
status=0
wait "$first" || { echo "the first build failed:"; tail -30 "$WORK/a.log"; status=1; }
wait "$second" || { echo "the second build failed:"; tail -30 "$WORK/b.log"; status=1; }
[ "$status" = 0 ] || exit 1

compare() {  # arch first second
  local one two
  one=$(sha256sum "$2" | cut -d' ' -f1)
  two=$(sha256sum "$3" | cut -d' ' -f1)
  printf '%-6s %s  %s\n' "$1" "$one" "$two"
  [ "$one" = "$two" ] && return 0
  echo "$1: the two builds differ ($(cmp -l "$2" "$3" | wc -l) bytes); PE headers:"
  diff <(x86_64-w64-mingw32-objdump -p "$2") <(x86_64-w64-mingw32-objdump -p "$3") | head -20 || true
  return 1
}
exe=src/app/CorvexaVESKUpdate.exe
echo "== SHA-256 of the updaters (first build, second build)"
compare x86_64 "$A/build/win64/$exe" "$WORK/out-b/x/$exe" || status=1
compare i686 "$A/build/win32/$exe" "$WORK/out-b/y/$exe" || status=1
if [ -n "$KEEP" ]; then
  mkdir -p "$KEEP"
  cp "$A/build/win64/$exe" "$KEEP/CorvexaVESKUpdate-x86_64.exe"
  cp "$A/build/win32/$exe" "$KEEP/CorvexaVESKUpdate-i686.exe"
  cp "$WORK/release-public.pem" "$KEEP/release-public.pem"
fi
echo "reproducible: $(( $(date +%s) - STARTED )) s"
[ "$status" = 0 ] && echo "reproducible: both architectures' updaters are the same bytes in both builds"
exit "$status"
