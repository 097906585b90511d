#!/usr/bin/env bash
# Makes the release key pair: an ECDSA P-256 private key (kept secret, mode 600) and its
# "PUBLIC KEY" PEM, which the build compiles in through -DUPDATE_PUBLIC_KEY_FILE.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <private-key-out.pem> <public-key-out.pem>" >&2
  exit 2
fi
private=$1
public=$2
for out in "$private" "$public"; do
  if [ -e "$out" ]; then
    echo "$0: $out exists; not overwriting a key" >&2
    exit 1
  fi
done

# Create the private key file unreadable to others before any key bytes reach it.
(umask 077 && openssl ecparam -name prime256v1 -genkey -noout -out "$private")
chmod 600 "$private"
openssl ec -in "$private" -pubout -out "$public" 2>/dev/null
echo "private key: $private (keep it out of the repository)"
echo "public key:  $public"
