#!/usr/bin/env bash
# Publishes a release of VESK into the maker's site, in the one safe order:
#
#   publish-release.sh --site SITE VERSION EXE STATEMENT
#
# SITE is the site's folder as the server kit (server/) lays it out: public/, the document
# root, with public/services/index.php (the version service) and public/atualizacoes/ (the
# releases), and versoes.txt beside public/, outside the document root. When SITE has no
# public/ yet, the kit is laid into it first.
# STATEMENT must be one the updater decodes (tools/vesk_release, built on demand), name VESK
# and VERSION, and name EXE's size and SHA-256: otherwise nothing is written and SITE stays
# as it was. Then, each written under a temporary name in its own folder and renamed into
# place, so no client ever reads a half-written file:
#   1. EXE as public/atualizacoes/corvexa_vesk.exe;
#   2. STATEMENT as public/atualizacoes/corvexa_vesk.exe.sig;
#   3. VESK's line of versoes.txt, "VESK VERSION" (the other programs' lines kept).
# Until step 3 no updater asks for the new files; between 1 and 2 one that asks finds the old
# statement naming the old version and installs nothing. EXE is read once: what is placed is
# the copy that was checked. The statement's signature is not checked here (the site does
# not know the keys): scripts/check-release.sh asks the live server afterwards.
set -euo pipefail
# shellcheck source=scripts/release-tool.sh
source "$(dirname "${BASH_SOURCE[0]}")/release-tool.sh"

usage() {
  echo "usage: $0 --site SITE VERSION EXE STATEMENT" >&2
  exit 2
}
site=""
while [ $# -gt 0 ]; do
  case "$1" in
    --site) [ $# -ge 2 ] || usage; site=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ -n "$site" ] && [ $# -eq 3 ] || usage
version=$1
exe=$2
statement=$3
[ -f "$exe" ] || { echo "$0: no executable at $exe" >&2; exit 1; }
[ -f "$statement" ] || { echo "$0: no statement at $statement" >&2; exit 1; }
[ ! -e "$site" ] || [ -d "$site" ] || { echo "$0: $site is not a folder" >&2; exit 1; }
tool=$(vesk_release_tool) || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"; [ -z "$VESK_PLACING" ] || rm -f -- "$VESK_PLACING"' EXIT

# The one read of each file; everything below uses these copies.
cat -- "$exe" >"$work/exe"
cat -- "$statement" >"$work/statement"
if ! "$tool" statement --version "$version" "$work/statement" >"$work/named" 2>"$work/why"; then
  echo "$0: $statement is not a statement of VESK $version that the updater takes: $(cat "$work/why"); $site is unchanged" >&2
  exit 1
fi
size=$(stat -c %s "$work/exe")
digest=$(sha256sum "$work/exe" | cut -d' ' -f1)
named_size=$(sed -n 's/^size //p' "$work/named")
named_digest=$(sed -n 's/^sha256 //p' "$work/named")
if [ "$named_size" != "$size" ] || [ "$named_digest" != "$digest" ]; then
  echo "$0: $statement names $named_size bytes with SHA-256 $named_digest, but $exe is $size bytes" \
       "with SHA-256 $digest; $site is unchanged" >&2
  exit 1
fi

kit=$VESK_ROOT/server
if [ ! -d "$site/public" ]; then
  mkdir -p "$site"
  cp -R -- "$kit/public" "$site/public"
  [ -e "$site/versoes.txt" ] || cp -- "$kit/versoes.txt" "$site/versoes.txt"
  chmod -R u=rwX,go=rX "$site/public" "$site/versoes.txt"
  echo "laid out the server kit in $site"
fi
releases=$site/public/atualizacoes
mkdir -p "$releases"

vesk_place_file "$work/exe" "$releases/corvexa_vesk.exe" 644
echo "placed: $releases/corvexa_vesk.exe ($size bytes, sha256 $digest)"
vesk_place_file "$work/statement" "$releases/corvexa_vesk.exe.sig" 644
echo "placed: $releases/corvexa_vesk.exe.sig (VESK $version)"
# The version answer last: the other programs' lines as they were, VESK's replaced.
{
  [ ! -f "$site/versoes.txt" ] || awk '$1 != "VESK"' "$site/versoes.txt"
  echo "VESK $version"
} >"$work/versoes.txt"
vesk_place_file "$work/versoes.txt" "$site/versoes.txt" 644
echo "answered: VESK $version in $site/versoes.txt"
