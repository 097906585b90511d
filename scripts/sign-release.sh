#!/usr/bin/env bash
# Signs a release executable: writes <file>.sig, the DER ECDSA signature over the SHA-256 of
# the file, to be published next to it. Checks the result with the key's public half.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <private-key.pem> <file>" >&2
  exit 2
fi
key=$1
file=$2
[ -f "$key" ] || { echo "$0: no private key at $key" >&2; exit 1; }
[ -f "$file" ] || { echo "$0: no file at $file" >&2; exit 1; }

public=$(mktemp)
trap 'rm -f "$public"' EXIT
openssl ec -in "$key" -pubout -out "$public" 2>/dev/null
openssl dgst -sha256 -sign "$key" -out "$file.sig" "$file"
if ! openssl dgst -sha256 -verify "$public" -signature "$file.sig" "$file" >/dev/null; then
  rm -f "$file.sig"
  echo "$0: the new signature does not verify; removed $file.sig" >&2
  exit 1
fi
echo "signed: $file.sig"
