#!/usr/bin/env bash
# Makes a release key pair: an ECDSA P-256 private key (PKCS#8 PEM, mode 600, kept secret)
# and its "PUBLIC KEY" PEM, which the build compiles in through -DUPDATE_PUBLIC_KEY_FILE.
#
#   make-release-key.sh [--encrypt] <private-key-out.pem> <public-key-out.pem>
#
# --encrypt stores the private key encrypted with AES-256-CBC (PKCS#8, "ENCRYPTED PRIVATE
# KEY"). The passphrase comes from the environment variable VESK_KEY_PASSPHRASE when it is
# set, else openssl asks for it. Real release keys should be made with --encrypt; the
# throwaway keys of the tests are not.
set -euo pipefail

usage() {
  echo "usage: $0 [--encrypt] <private-key-out.pem> <public-key-out.pem>" >&2
  exit 2
}
encrypt=0
if [ "${1:-}" = "--encrypt" ]; then
  encrypt=1
  shift
fi
[ $# -eq 2 ] || usage
private=$1
public=$2
for out in "$private" "$public"; do
  if [ -e "$out" ]; then
    echo "$0: $out exists; not overwriting a key" >&2
    exit 1
  fi
done

cipher=()
passout=()
passin=()
if [ "$encrypt" = 1 ]; then
  cipher=(-aes-256-cbc)
  if [ -n "${VESK_KEY_PASSPHRASE+set}" ]; then
    passout=(-pass env:VESK_KEY_PASSPHRASE)
    passin=(-passin env:VESK_KEY_PASSPHRASE)
  fi
fi

# Create the private key file unreadable to others before any key bytes reach it.
(umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
  -pkeyopt ec_param_enc:named_curve "${cipher[@]}" "${passout[@]}" -out "$private")
chmod 600 "$private"
if ! openssl pkey -in "$private" "${passin[@]}" -pubout -out "$public"; then
  echo "$0: could not write the public key; $private was kept" >&2
  exit 1
fi
echo "private key: $private ($([ "$encrypt" = 1 ] && echo encrypted || echo NOT encrypted); keep it out of the repository)"
echo "public key:  $public"
