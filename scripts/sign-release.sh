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
#   sign-release.sh <private-key.pem> <release-public-keys.pem> <executable> <version>
#
# The statement is checked against the release public key file (the one the updater was
# built with; it passes when one key in it verifies) before it replaces an earlier one, and
# the executable's SHA-256 is printed. For an encrypted private key the passphrase comes from
# VESK_KEY_PASSPHRASE when it is set, else openssl asks for it.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 <private-key.pem> <release-public-keys.pem> <executable> <version>" >&2
  exit 2
fi
key=$1
keys=$2
exe=$3
version=$4
app=VESK
[ -f "$key" ] || { echo "$0: no private key at $key" >&2; exit 1; }
[ -f "$keys" ] || { echo "$0: no release public key file at $keys" >&2; exit 1; }
[ -f "$exe" ] || { echo "$0: no executable at $exe" >&2; exit 1; }

# a.b.c, each 0..2147483647 without a sign or a leading zero, as the updater reads it.
component='(0|[1-9][0-9]{0,9})'
if ! [[ $version =~ ^$component\.$component\.$component$ ]] ||
   [ "${BASH_REMATCH[1]}" -gt 2147483647 ] || [ "${BASH_REMATCH[2]}" -gt 2147483647 ] ||
   [ "${BASH_REMATCH[3]}" -gt 2147483647 ]; then
  echo "$0: version must be a.b.c, each 0..2147483647 with no leading zero: $version" >&2
  exit 1
fi
size=$(stat -c %s "$exe")
if [ "$size" -lt 1 ] || [ "$size" -gt 4294967295 ]; then
  echo "$0: $exe is $size bytes; a release must be 1 to 4294967295 bytes" >&2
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

digest=$(openssl dgst -sha256 -r "$exe" | cut -d' ' -f1)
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
# Replaced in one step, so a half-written statement never stands beside the executable.
cp "$work/statement" "$exe.sig.tmp"
mv -f "$exe.sig.tmp" "$exe.sig"
echo "statement: $exe.sig (VESK $version, $size bytes)"
echo "sha256: $digest"
