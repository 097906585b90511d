#!/usr/bin/env bash
# Writes the release statement of an executable, <executable>.sig, the one file besides the
# executable that the server must publish (at the executable's address + ".sig"):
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
# place) or, with --out-dir, into DIR with its statement; so a file that changes meanwhile
# never gets a statement of other bytes. When the executable carries a version resource, its
# FileVersion's first three numbers must be <version>, or nothing is written;
# --any-version-resource allows an executable whose resource follows another numbering.
# The statement is checked against the release public key file (the one the updater was
# built with; it passes when one key in it verifies) before it replaces an earlier one, and
# the executable's SHA-256 is printed. For an encrypted private key the passphrase comes from
# VESK_KEY_PASSPHRASE when it is set, else openssl asks for it.
set -euo pipefail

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
[ -z "$out_dir" ] || [ -d "$out_dir" ] || { echo "$0: no output folder $out_dir" >&2; exit 1; }

# a.b.c, each 0..2147483647 without a sign or a leading zero, as the updater reads it.
component='(0|[1-9][0-9]{0,9})'
if ! [[ $version =~ ^$component\.$component\.$component$ ]] ||
   [ "${BASH_REMATCH[1]}" -gt 2147483647 ] || [ "${BASH_REMATCH[2]}" -gt 2147483647 ] ||
   [ "${BASH_REMATCH[3]}" -gt 2147483647 ]; then
  echo "$0: version must be a.b.c, each 0..2147483647 with no leading zero: $version" >&2
  exit 1
fi
if grep -q "PRIVATE KEY" "$keys"; then
  echo "$0: $keys holds a private key; pass the release PUBLIC key file" >&2
  exit 1
fi

passin=()
if [ -n "${VESK_KEY_PASSPHRASE+set}" ]; then passin=(-passin env:VESK_KEY_PASSPHRASE); fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The one read of the executable. Everything below uses this copy.
mode=$(stat -c %a "$exe")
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
resource=$(python3 "$(dirname "${BASH_SOURCE[0]}")/pe_version.py" "$copy") ||
  { echo "$0: $exe: its version resource cannot be read; nothing written" >&2; exit 1; }
if [ -n "$resource" ] && [ "${resource%.*}" != "$version" ]; then
  if [ -z "$any_version_resource" ]; then
    echo "$0: $exe carries file version $resource, not $version; nothing written" \
         "(--any-version-resource signs it anyway, for a resource of another numbering)" >&2
    exit 1
  fi
  echo "note: $exe carries file version $resource; signed as $version (--any-version-resource)"
fi

# One file per PUBLIC KEY block, to try each in turn.
awk -v dir="$work" '
  /^-----BEGIN PUBLIC KEY-----/ { n++; file = sprintf("%s/key-%d.pem", dir, n) }
  file { print > file }
  /^-----END PUBLIC KEY-----/ { close(file); file = "" }
' "$keys"
blocks=("$work"/key-*.pem)
if [ ! -f "${blocks[0]}" ]; then
  echo "$0: no PUBLIC KEY block in $keys" >&2
  exit 1
fi

digest=$(openssl dgst -sha256 -r "$copy" | cut -d' ' -f1)
printf 'vesk-release-statement 1\napp %s\nversion %s\nsize %s\nsha256 %s\n' \
  "$app" "$version" "$size" "$digest" >"$work/signed"
openssl dgst -sha256 -sign "$key" "${passin[@]}" -out "$work/signature.der" "$work/signed"
verified=""
for block in "${blocks[@]}"; do
  if openssl dgst -sha256 -verify "$block" -signature "$work/signature.der" "$work/signed" \
      >/dev/null 2>&1; then
    verified=$block
    break
  fi
done
if [ -z "$verified" ]; then
  echo "$0: no key in $keys verifies the new statement (wrong key pair?); nothing written" >&2
  exit 1
fi
{ cat "$work/signed"; printf 'signature %s\n' "$(openssl base64 -A -in "$work/signature.der")"; } \
  >"$work/statement"
# The copy, then the statement, each replaced in one step, so no half-written file ever
# stands there, and the statement never stands beside other bytes than its own.
target=$exe
[ -z "$out_dir" ] || target=$out_dir/$(basename -- "$exe")
put() {  # source destination mode
  cp -- "$1" "$2.tmp"
  chmod "$3" "$2.tmp"
  mv -f -- "$2.tmp" "$2"
}
put "$copy" "$target" "$mode"
put "$work/statement" "$target.sig" 644
echo "statement: $target.sig (VESK $version, $size bytes)"
echo "sha256: $digest"
