#!/usr/bin/env bash
# Writes the release statement of an executable, <executable>.sig, the one file besides the
# executable that the server must publish (at the executable's address + ".sig", so
# /atualizacoes/corvexa_vesk.exe.sig beside /atualizacoes/corvexa_vesk.exe):
#
#   vesk-release-statement 1
#   app VESK
#   version <a.b.c>
#   size <bytes>
#   sha256 <hex>
#   signature <base64 of the DER ECDSA P-256 signature over the five lines above>
#
#   sign-release.sh [--out-dir DIR] [--any-version-resource]
#                   <private-key.pem> <release-public-keys.pem> <executable> <version>
#
# The executable is read once, into a private copy: its size, digest and version resource
# are taken from that copy, and that copy is what is published, beside the original (in its
# place, with EXE.sig) or, with --out-dir, into DIR under the names the server offers
# (DIR/corvexa_vesk.exe and DIR/corvexa_vesk.exe.sig; DIR is created when missing); so a
# file that changes meanwhile never gets a statement of other bytes. Both are published with
# mode 0644. A symbolic link at either published name (in place: the executable named through
# a link) stops the script with nothing written: nothing is written or chmodded through one.
# When the executable carries a version resource, its FileVersion's first three numbers must
# be <version>, or nothing is written;
# --any-version-resource allows an executable whose resource follows another numbering.
# Before anything is written, the statement is decoded and checked by the updater's own code
# (tools/vesk_release, built on demand: the updater's statement parser and key decoder with
# libcrypto in CNG's place) against the release public key file, the one the updater is built
# with: a key of another curve or kind, or a file without the signing key's public half,
# stops the script and nothing is written. Each file is written under a fresh temporary name
# (mktemp) in its folder and renamed into place; the executable's SHA-256 is printed. For an
# encrypted private key the passphrase comes from VESK_KEY_PASSPHRASE when it is set, else
# openssl asks for it on the terminal; without one, or when it is wrong, one line says so.
set -euo pipefail
# shellcheck source=tools/release/release-tool.sh
source "$(dirname "${BASH_SOURCE[0]}")/release-tool.sh"

usage() {
  echo "usage: $0 [--out-dir DIR] [--any-version-resource] <private-key.pem> <release-public-keys.pem> <executable> <version>" >&2
  exit 2
}
out_dir=""
any_version_resource=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out-dir) [ $# -ge 2 ] || usage; out_dir=$2; shift 2 ;;
    --any-version-resource) any_version_resource=1; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 4 ] || usage
key=$1
keys=$2
exe=$3
version=$4
app=VESK
[ -f "$key" ] || { echo "$0: no private key at $key" >&2; exit 1; }
[ -f "$keys" ] || { echo "$0: no release public key file at $keys" >&2; exit 1; }
[ -f "$exe" ] || { echo "$0: no executable at $exe" >&2; exit 1; }
[ -z "$out_dir" ] || [ ! -e "$out_dir" ] || [ -d "$out_dir" ] ||
  { echo "$0: $out_dir is not a folder" >&2; exit 1; }
if ! vesk_valid_version "$version"; then
  echo "$0: version must be a.b.c, each 0..2147483647 with no leading zero, and nothing else: $(printf %q "$version")" >&2
  exit 1
fi
target=$exe
[ -z "$out_dir" ] || target=$out_dir/corvexa_vesk.exe
if ! link=$(vesk_links_among "$target" "$target.sig"); then
  echo "$0: $link is a symbolic link; nothing is written or changed through one; nothing written" >&2
  exit 1
fi
if grep -q "PRIVATE KEY" "$keys"; then
  echo "$0: $keys holds a private key; pass the release PUBLIC key file" >&2
  exit 1
fi

passin=()
encrypted=""
if grep -q "ENCRYPTED" "$key"; then encrypted=1; fi
if [ -n "${VESK_KEY_PASSPHRASE+set}" ]; then
  passin=(-passin env:VESK_KEY_PASSPHRASE)
elif [ -n "$encrypted" ] && ! (: </dev/tty) 2>/dev/null; then
  echo "$0: $key is encrypted and there is no terminal to ask for its passphrase; set VESK_KEY_PASSPHRASE" >&2
  exit 1
fi
tool=$(vesk_release_tool) || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"; vesk_remove_staged' EXIT

# The one read of the executable. Everything below uses this copy.
copy=$(mktemp "$work/release.XXXXXX")
chmod 600 "$copy"
cat -- "$exe" >"$copy"
size=$(stat -c %s "$copy")
if [ "$size" -lt 1 ] || [ "$size" -gt 4294967295 ]; then
  echo "$0: $exe is $size bytes; a release must be 1 to 4294967295 bytes" >&2
  exit 1
fi
# A release published under another version than its own makes every updater install it
# again on every start.
resource=$(python3 "$(dirname "${BASH_SOURCE[0]}")/../../scripts/pe_version.py" "$copy") ||
  { echo "$0: $exe: its version resource cannot be read; nothing written" >&2; exit 1; }
if [ -n "$resource" ] && [ "${resource%.*}" != "$version" ]; then
  if [ -z "$any_version_resource" ]; then
    echo "$0: $exe carries file version $resource, not $version; nothing written" \
         "(--any-version-resource signs it anyway, for a resource of another numbering)" >&2
    exit 1
  fi
  echo "note: $exe carries file version $resource; signed as $version (--any-version-resource)"
fi

digest=$(openssl dgst -sha256 -r "$copy" | cut -d' ' -f1)
printf 'vesk-release-statement 1\napp %s\nversion %s\nsize %s\nsha256 %s\n' \
  "$app" "$version" "$size" "$digest" >"$work/signed"
if ! openssl dgst -sha256 -sign "$key" "${passin[@]}" -out "$work/signature.der" "$work/signed" \
    2>"$work/openssl.log"; then
  if [ -n "$encrypted" ]; then
    from="the one typed"
    [ ${#passin[@]} -eq 0 ] || from=VESK_KEY_PASSPHRASE
    echo "$0: cannot sign with $key: wrong passphrase ($from); nothing written" >&2
  else
    echo "$0: cannot sign with $key: openssl cannot read it as a private key ($(head -n 1 "$work/openssl.log")); nothing written" >&2
  fi
  exit 1
fi
{ cat "$work/signed"; printf 'signature %s\n' "$(openssl base64 -A -in "$work/signature.der")"; } \
  >"$work/statement"
# The updater's own decision on it, against the key file the updater is built with.
if ! "$tool" statement --keys "$keys" --version "$version" "$work/statement" >/dev/null 2>"$work/check.log"; then
  echo "$0: no updater would take this release: $(cat "$work/check.log"); nothing written" >&2
  exit 1
fi
# The copy, then the statement, each replaced in one step, so no half-written file ever
# stands there, and the statement never stands beside other bytes than its own.
if [ -n "$out_dir" ] && [ ! -d "$out_dir" ]; then
  mkdir -p -- "$out_dir"
  echo "created $out_dir"
fi
vesk_stage_file "$copy" "$target" 644
staged_exe=$VESK_STAGE
vesk_stage_file "$work/statement" "$target.sig" 644
vesk_commit_file "$staged_exe" "$target"
vesk_commit_file "$VESK_STAGE" "$target.sig"
echo "statement: $target.sig (VESK $version, $size bytes)"
echo "sha256: $digest"
echo "offer them as /atualizacoes/corvexa_vesk.exe and /atualizacoes/corvexa_vesk.exe.sig" \
     "(tools/release/publish-release.sh places them, then the version answer)"
