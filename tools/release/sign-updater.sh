#!/usr/bin/env bash
# Signs updater executables with Authenticode (osslsigncode, SHA-256), in place:
#
#   sign-updater.sh --pkcs12 FILE [--timestamp URL] [--ca-file PEM] EXE...
#
# --pkcs12     the code-signing certificate with its key (PKCS#12; keep it off the build
#              machines, or sign with a key on a token, see the README's release steps)
# --timestamp  an RFC 3161 time-stamping authority: the signature then stays valid after the
#              certificate expires (optional: without it, no timestamp)
# --ca-file    the roots the result is verified against (default: the system's), such as a
#              private root
# The PKCS#12 passphrase is taken from VESK_SIGN_PASSPHRASE when it is set, else asked for on
# the terminal and taken exactly as typed; it reaches osslsigncode through a private file,
# never on a command line. The revocation list the certificate names is not fetched.
# Each result is verified (signature, chain and timestamp) before it replaces the file, and
# its SHA-256 printed. osslsigncode remove-signature gives back the unsigned bytes, the ones
# a build of the tag reproduces.
set -euo pipefail

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
pkcs12=""
timestamp=""
ca_file=""
while [ $# -gt 0 ]; do
  case "$1" in
    --pkcs12) [ $# -ge 2 ] || usage; pkcs12=$2; shift 2 ;;
    --timestamp) [ $# -ge 2 ] || usage; timestamp=$2; shift 2 ;;
    --ca-file) [ $# -ge 2 ] || usage; ca_file=$2; shift 2 ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) echo "unknown argument: $1" >&2; usage ;;
    *) break ;;
  esac
done
[ -n "$pkcs12" ] || { echo "error: --pkcs12 FILE is required" >&2; usage; }
[ $# -gt 0 ] || { echo "error: no executable to sign" >&2; usage; }
[ -f "$pkcs12" ] || { echo "$0: no PKCS#12 file at $pkcs12" >&2; exit 1; }
[ -z "$ca_file" ] || [ -f "$ca_file" ] || { echo "$0: no CA file at $ca_file" >&2; exit 1; }
for exe in "$@"; do
  [ -f "$exe" ] || { echo "$0: no executable at $exe" >&2; exit 1; }
done
command -v osslsigncode >/dev/null || { echo "$0: osslsigncode is not installed" >&2; exit 1; }

work=$(mktemp -d)
beside=""  # a private folder beside the executable being signed, so the result moves in one step
trap 'rm -rf "$work"; [ -z "$beside" ] || rm -rf "$beside"' EXIT
umask 077
passfile=$work/passphrase
if [ -n "${VESK_SIGN_PASSPHRASE+set}" ]; then
  printf '%s' "$VESK_SIGN_PASSPHRASE" >"$passfile"
elif (: </dev/tty) 2>/dev/null; then
  # Exactly as typed: without IFS= read drops blanks at both ends.
  IFS= read -r -s -p "passphrase of $pkcs12: " passphrase </dev/tty
  echo >/dev/tty
  printf '%s' "$passphrase" >"$passfile"
  unset passphrase
else
  echo "$0: no terminal to ask for the passphrase; set VESK_SIGN_PASSPHRASE" >&2
  exit 1
fi

sign=(-pkcs12 "$pkcs12" -readpass "$passfile" -h sha256)
[ -z "$timestamp" ] || sign+=(-ts "$timestamp")
verify=()
[ -z "$ca_file" ] || verify+=(-CAfile "$ca_file" -TSA-CAfile "$ca_file")
# Revocation is the clients' check: a throwaway or private root publishes no CRL, and a build
# machine may be offline. osslsigncode before 2.9 fetches no CRL and has no such option.
# `verify --help` exits 255 (2.9), so its text is taken first and searched afterwards: in a
# pipe, pipefail would make the test fail although the option is listed.
verify_help=$(osslsigncode verify --help 2>&1 || true)
if grep -q -- -ignore-crl <<<"$verify_help"; then verify+=(-ignore-crl); fi

for exe in "$@"; do
  beside=$(mktemp -d "$(dirname -- "$exe")/.signing.XXXXXX")
  signed=$beside/signed.exe  # osslsigncode writes no file that is there already
  if ! osslsigncode sign "${sign[@]}" -in "$exe" -out "$signed" >"$work/sign.log" 2>&1 ||
     [ ! -s "$signed" ]; then
    cat "$work/sign.log" >&2
    echo "$0: signing $exe failed; it is left as it was" >&2
    exit 1
  fi
  if ! osslsigncode verify "${verify[@]}" -in "$signed" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    echo "$0: the signed $exe does not verify; it is left as it was" >&2
    exit 1
  fi
  if [ -n "$timestamp" ] && ! grep -q "Timestamp Server Signature verification: ok" "$work/verify.log"; then
    cat "$work/verify.log" >&2
    echo "$0: the signed $exe carries no verified timestamp; it is left as it was" >&2
    exit 1
  fi
  chmod --reference="$exe" "$signed"
  mv -f -- "$signed" "$exe"
  rmdir "$beside"
  beside=""
  echo "signed: $exe$([ -n "$timestamp" ] && echo ", timestamped by $timestamp")"
  echo "sha256: $(sha256sum -- "$exe" | cut -d' ' -f1)"
done
