#!/usr/bin/env bash
# Asks a live update server what an updater built with a release key file would do now,
# through the updater's own code (tools/vesk_release, built on demand) for everything but the
# signature primitive and SHA-256 (libcrypto in CNG's place): the exact version request and
# its limits, the version comparison, the statement's fetch, parser and checks, and the
# executable's transfer as the updater makes it (its redirects, the statement's size as its
# bound, its time bound), hashed as the bytes arrive.
#
#   check-release.sh --keys FILE --server HOST[:PORT] [--redirect-hosts LIST] [--installed VERSION]
#                    [--installed-file EXE]
#
# FILE is the release public key file the updaters are built with; LIST their
# UPDATE_REDIRECT_HOSTS (the other hosts a download may be redirected to, "host" or
# "host:port" separated by ';'; without it, none); VERSION the installed version to compare
# with (without it, as an updater started with no version: always due); EXE an installed
# corvexa_vesk.exe, to say whether the updater would install from a patch and of how many
# bytes, or why it would take the whole file.
# The verdict also says which name served the bytes (the content-addressed one, or the fixed
# one after a 404 or 410 there), and the second look the updater met: the answer and the
# statement disagreeing (settled when asked again, or not: then nothing is due for now), or
# a stale file at the fixed name (the statement asked again changed, or not).
# Prints one line, the verdict, every byte from the server in it quoted ("...", \xNN for
# anything but printable ASCII, at most 200 bytes of each piece):
#   would install 2.2.0 (67108864 bytes, sha256 ...)
#   nothing due: the server answers "2.2.0"
#   nothing due for now: the statement names another version than the answer ...
#   would refuse: <the box the user would see> (<what is wrong>)
# Exit status 0 when an updater would install the announced release or nothing is due, 1
# when it would refuse, 2 for a usage or network error.
set -uo pipefail
# shellcheck source=tools/release/release-tool.sh
source "$(dirname "${BASH_SOURCE[0]}")/release-tool.sh"

usage() {
  echo "usage: $0 --keys FILE --server HOST[:PORT] [--redirect-hosts LIST] [--installed VERSION] [--installed-file EXE]" >&2
  exit 2
}
keys=""
server=""
redirects=()
installed=()
installed_file=()
while [ $# -gt 0 ]; do
  case "$1" in
    --keys) [ $# -ge 2 ] || usage; keys=$2; shift 2 ;;
    --server) [ $# -ge 2 ] || usage; server=$2; shift 2 ;;
    --redirect-hosts) [ $# -ge 2 ] || usage; redirects=(--redirect-hosts "$2"); shift 2 ;;
    --installed) [ $# -ge 2 ] || usage; installed=(--installed "$2"); shift 2 ;;
    --installed-file) [ $# -ge 2 ] || usage; installed_file=(--installed-file "$2"); shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$keys" ] && [ -n "$server" ] || usage
[ -f "$keys" ] || { echo "$0: no release public key file at $keys" >&2; exit 2; }
tool=$(vesk_release_tool) || exit 2
exec "$tool" check --keys "$keys" --server "$server" "${redirects[@]}" "${installed[@]}" "${installed_file[@]}"
