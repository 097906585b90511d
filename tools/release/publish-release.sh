#!/usr/bin/env bash
# Publishes a release of VESK into the maker's site, in the one safe order:
#
#   publish-release.sh --site SITE VERSION EXE STATEMENT
#
# SITE is the site's folder as the server kit (server/) lays it out: public/, the document
# root, with public/services/index.php (the version service) and public/atualizacoes/ (the
# releases), and, outside the document root, versoes.txt and releases/ (every executable
# published, as releases/<sha256>.exe, with releases/history: one "<sha256> <version>" a
# publication, the latest last). When SITE has no public/ yet, the kit is laid into it first.
# VERSION is a.b.c as the updater reads it and nothing else. STATEMENT must be one the
# updater decodes (tools/vesk_release, built on demand), name VESK and VERSION, and name
# EXE's size and SHA-256: otherwise nothing is written and SITE stays as it was. So it stays
# too when a symbolic link stands at any name this script reads or writes in SITE: it never
# reads, writes or changes a mode through one. Then, each file written under a temporary name
# in its own folder, given mode 0644 and renamed into place, so no client ever reads a
# half-written file (in public/atualizacoes/, HEX the SHA-256 of EXE):
#   1. EXE as sha256/HEX.exe, the name whose bytes never change (and as SITE/releases/HEX.exe);
#   2. a patch from each of the last 5 other releases of releases/history to EXE, as
#      delta/OLD-HEX.bsdiff (Debian's bsdiff), each applied back with the updater's own
#      applier (vesk_release apply-patch) and published only when that gives EXE's SHA-256,
#      and only when it is less than half of EXE's size;
#   3. EXE as corvexa_vesk.exe, the fixed name;
#   4. VESK's line of versoes.txt, "VESK VERSION" (the other programs' lines kept);
#   5. STATEMENT as corvexa_vesk.exe.sig: the switch. The version service answers VESK with
#      the version of the statement the site serves, so the answer changes in this same rename.
# After the switch, sha256/ keeps the last 5 releases of the history (the current and the
# previous always), and delta/ the patches to those; the others are removed. EXE is read
# once: what is placed is the copy that was checked. The statement's signature is not checked
# here (the site does not know the keys): tools/release/check-release.sh asks the live server
# afterwards.
set -euo pipefail
# shellcheck source=tools/release/release-tool.sh
source "$(dirname "${BASH_SOURCE[0]}")/release-tool.sh"

KEEP=5  # releases under sha256/, and the releases patches are made from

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
if ! vesk_valid_version "$version"; then
  echo "$0: VERSION must be a.b.c, three decimal numbers (0..2147483647, no leading zero) and nothing else:" \
       "$(printf %q "$version"); $site is unchanged" >&2
  exit 1
fi
[ -f "$exe" ] || { echo "$0: no executable at $exe" >&2; exit 1; }
[ -f "$statement" ] || { echo "$0: no statement at $statement" >&2; exit 1; }
[ ! -e "$site" ] || [ -d "$site" ] || { echo "$0: $site is not a folder" >&2; exit 1; }
releases=$site/public/atualizacoes
store=$site/releases
refuse_links() {  # PATH...
  local link
  if ! link=$(vesk_links_among "$@"); then
    echo "$0: $link is a symbolic link; nothing is read, written or changed through one; $site is unchanged" >&2
    exit 1
  fi
}
refuse_links "$site/public" "$releases" "$releases/sha256" "$releases/delta" "$store" "$store/history" \
  "$site/versoes.txt" "$releases/corvexa_vesk.exe" "$releases/corvexa_vesk.exe.sig"
tool=$(vesk_release_tool) || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"; vesk_remove_staged' EXIT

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

: >"$work/versoes.old"
if [ -e "$site/versoes.txt" ] && ! vesk_read_plain "$site/versoes.txt" "$work/versoes.old"; then
  echo "$0: $site/versoes.txt is not a plain file; $site is unchanged" >&2
  exit 1
fi
# The releases patches are made from: the last KEEP others of the history, latest first.
: >"$work/history"
if [ -e "$store/history" ] && ! vesk_read_plain "$store/history" "$work/history"; then
  echo "$0: $store/history is not a plain file; $site is unchanged" >&2
  exit 1
fi
sources=()
while read -r old _; do
  [[ $old =~ ^[0-9a-f]{64}$ ]] && [ "$old" != "$digest" ] || continue
  [[ " ${sources[*]} " == *" $old "* ]] && continue
  sources+=("$old")
  [ ${#sources[@]} -lt "$KEEP" ] || break
done < <(tac "$work/history")
for old in "${sources[@]}"; do
  refuse_links "$store/$old.exe" "$releases/delta/$old-$digest.bsdiff"
done
refuse_links "$store/$digest.exe" "$releases/sha256/$digest.exe"

kit=$VESK_ROOT/server
if [ ! -d "$site/public" ]; then
  mkdir -p "$site"
  cp -R -- "$kit/public" "$site/public"
  [ -e "$site/versoes.txt" ] || vesk_place_file "$kit/versoes.txt" "$site/versoes.txt" 644
  chmod -R u=rwX,go=rX "$site/public"
  echo "laid out the server kit in $site"
fi
mkdir -p "$releases/sha256" "$releases/delta" "$store"

# 1. The name whose bytes never change, then the maker's own copy (the source of later patches).
vesk_place_file "$work/exe" "$releases/sha256/$digest.exe" 644
echo "placed: $releases/sha256/$digest.exe ($size bytes)"
vesk_place_file "$work/exe" "$store/$digest.exe" 644

# 2. The patches, each checked by the updater's own applier before it is published.
if [ ${#sources[@]} -gt 0 ] && ! command -v bsdiff >/dev/null; then
  echo "$0: bsdiff is not installed (Debian's bsdiff); no patches made" >&2
  sources=()
fi
if [ ${#sources[@]} -gt 0 ] && [[ $("$tool" 2>&1 || true) != *apply-patch* ]]; then
  echo "$0: the release tool has no apply-patch to check patches with; no patches published" >&2
  sources=()
fi
for old in "${sources[@]}"; do
  patch=$releases/delta/$old-$digest.bsdiff
  if ! vesk_read_plain "$store/$old.exe" "$work/old" 2>/dev/null ||
     [ "$(sha256sum "$work/old" | cut -d' ' -f1)" != "$old" ]; then
    echo "no patch from $old: $store/$old.exe is missing or is not those bytes"
    continue
  fi
  rm -f "$work/patch" "$work/applied"
  if ! bsdiff "$work/old" "$work/exe" "$work/patch" 2>"$work/why"; then
    echo "no patch from $old: bsdiff failed: $(head -n 1 "$work/why")"
    continue
  fi
  patch_size=$(stat -c %s "$work/patch")
  if [ $((patch_size * 2)) -ge "$size" ]; then
    echo "no patch from $old: $patch_size bytes is half of the new file's $size bytes or more"
    continue
  fi
  if ! "$tool" apply-patch "$work/old" "$work/patch" "$size" "$work/applied" 2>"$work/why" ||
     [ "$(sha256sum "$work/applied" | cut -d' ' -f1)" != "$digest" ]; then
    echo "no patch from $old: applied back it does not give $digest ($(head -n 1 "$work/why"))" >&2
    continue
  fi
  vesk_place_file "$work/patch" "$patch" 644
  echo "placed: $patch ($patch_size bytes)"
done

# 3 to 5, staged first so that their renames follow each other at once: the fixed name, for
# updaters that know only it; the other programs' answers as they were, VESK's replaced (the
# service reads VESK's from the statement once one is there); the statement, the switch.
{
  awk '$1 != "VESK"' "$work/versoes.old"
  echo "VESK $version"
} >"$work/versoes.txt"
vesk_stage_file "$work/exe" "$releases/corvexa_vesk.exe" 644
staged_exe=$VESK_STAGE
vesk_stage_file "$work/versoes.txt" "$site/versoes.txt" 644
staged_versions=$VESK_STAGE
vesk_stage_file "$work/statement" "$releases/corvexa_vesk.exe.sig" 644
staged_statement=$VESK_STAGE
vesk_commit_file "$staged_exe" "$releases/corvexa_vesk.exe"
vesk_commit_file "$staged_versions" "$site/versoes.txt"
vesk_commit_file "$staged_statement" "$releases/corvexa_vesk.exe.sig"
echo "placed: $releases/corvexa_vesk.exe ($size bytes, sha256 $digest)"
echo "switched: $releases/corvexa_vesk.exe.sig (VESK $version); the version service answers $version"

# The history, then what it no longer keeps.
{ cat "$work/history"; echo "$digest $version"; } >"$work/history.new"
vesk_place_file "$work/history.new" "$store/history" 644
kept=("$digest")
while read -r old _; do
  [[ $old =~ ^[0-9a-f]{64}$ ]] || continue
  [[ " ${kept[*]} " == *" $old "* ]] && continue
  kept+=("$old")
  [ ${#kept[@]} -lt "$KEEP" ] || break
done < <(tac "$store/history")
for path in "$releases"/sha256/*.exe "$releases"/delta/*.bsdiff; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  name=$(basename -- "$path")
  name=${name%.exe}
  name=${name%.bsdiff}
  target=${name#*-}  # a patch's release is the second half of its name
  [[ " ${kept[*]} " == *" $target "* ]] && continue
  rm -f -- "$path"
  echo "removed: $path (no longer kept)"
done
