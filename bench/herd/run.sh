#!/usr/bin/env bash
# The herd benchmark: many updater clients at once (herd_client, the updater's own core as
# threads of one native program) against the kit's site on Apache with mod_php and on nginx
# with PHP-FPM, each alone and behind Varnish, with a second signed release published by
# tools/release/publish-release.sh in the middle of the herd. Prints the figures and the goals
# (bench/README.md says what each means) and leaves them in out/herd/ (herd.txt, herd.json).
#
# Settings (environment): HERD_RELEASE_MIB (3), HERD_CLIENTS (512, the herd's PCs),
# HERD_SECONDS (75, the herd's length), HERD_PUBLISH_AT (10, seconds into the herd),
# HERD_INTERVAL_MS (2000, between one PC's starts), HERD_CONCURRENCY (64,512, the version
# load's), HERD_VERSION_SECONDS (5), HERD_ORIGINS (apache,nginx), HERD_EDGES (0,1: alone and
# behind Varnish), HERD_STRICT (1: exit status 1 when a goal is missed), HERD_TIME_LIMIT
# (1500 s, the whole run), VESK_PORT (18800: the run uses it to VESK_PORT+40),
# VESK_BUILD_ROOT (build/; the client's tree is herd/ under it).
# Exit status 0 when the measurement went through, 2 on a failure.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
ROOT=$VESK_ROOT
cd "$ROOT"
PORT=${VESK_PORT:-18800}
TREE=$VESK_BUILD_ROOT/herd
OUT=$ROOT/out/herd
MIB=${HERD_RELEASE_MIB:-3}

for tool in /usr/sbin/apache2 /usr/sbin/nginx /usr/sbin/varnishd varnishstat openssl cmake; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/ensure-tools.sh installs it)" >&2; exit 2; }
done
ls /usr/sbin/php-fpm* >/dev/null 2>&1 || { echo "missing: php-fpm" >&2; exit 2; }

echo "== build: herd_client (native, the updater's core with libcrypto)"
mkdir -p "$TREE"
{ [ -f "$TREE/CMakeCache.txt" ] || cmake -S "$ROOT" --preset release-tools -B "$TREE"; } \
  >"$TREE/configure.log" 2>&1 || { cat "$TREE/configure.log"; exit 2; }
cmake --build "$TREE" -j"$VESK_JOBS" --target herd_client vesk_release >"$TREE/build.log" 2>&1 ||
  { tail -40 "$TREE/build.log"; exit 2; }

WORK=$(mktemp -d /tmp/vesk-herd.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
chmod 755 "$WORK"  # the servers run as www-data / nobody and read the sites in it
# A throwaway key pair, kept in the tree; its private half never leaves this machine.
KEYS=$TREE/key
if [ ! -f "$KEYS/release-key.pem" ] || [ ! -f "$KEYS/release-public.pem" ]; then
  mkdir -p "$KEYS"
  bash tools/release/make-release-key.sh "$KEYS/release-key.pem" "$KEYS/release-public.pem" >/dev/null
fi

echo "== the installed 1.0.0 and two releases of $MIB MiB, signed as 2.0.0 and 2.1.0"
# "MZ" and random bytes (nothing on the way compresses them); 2.1.0 is 2.0.0 with 64 KiB
# changed, as a release day's build mostly is, so the publication makes a patch from 2.0.0.
random_exe() { printf 'MZ'; head -c $(( MIB * 1024 * 1024 - 2 )) /dev/urandom; }
random_exe >"$WORK/installed-1.0.0.exe"
mkdir -p "$WORK/2.0.0" "$WORK/2.1.0"
random_exe >"$WORK/2.0.0/release.exe"
cp "$WORK/2.0.0/release.exe" "$WORK/2.1.0/release.exe"
head -c 65536 /dev/urandom | dd of="$WORK/2.1.0/release.exe" bs=65536 seek=8 conv=notrunc status=none
for version in 2.0.0 2.1.0; do
  bash tools/release/sign-release.sh --out-dir "$WORK/$version" "$KEYS/release-key.pem" "$KEYS/release-public.pem" \
    "$WORK/$version/release.exe" "$version" >/dev/null
done

echo "== measuring (whole run at most ${HERD_TIME_LIMIT:-1500} s)"
set +e
timeout "${HERD_TIME_LIMIT:-1500}" python3 bench/herd/herd.py --client "$TREE/bench/herd/herd_client" \
  --keys "$KEYS/release-public.pem" --first "$WORK/2.0.0" --second "$WORK/2.1.0" --installed-file "$WORK/installed-1.0.0.exe" --port "$PORT" \
  --origins "${HERD_ORIGINS:-apache,nginx}" --edges "${HERD_EDGES:-0,1}" \
  --concurrency "${HERD_CONCURRENCY:-64,512}" --version-seconds "${HERD_VERSION_SECONDS:-5}" \
  --herd-clients "${HERD_CLIENTS:-512}" --herd-seconds "${HERD_SECONDS:-75}" \
  --publish-at "${HERD_PUBLISH_AT:-10}" --interval-ms "${HERD_INTERVAL_MS:-2000}" \
  --out "$OUT" --work "$WORK"
status=$?
set -e
[ "$status" -le 1 ] || { echo "the herd benchmark failed (status $status)" >&2; exit 2; }
if [ "$status" = 1 ] && [ "${HERD_STRICT:-0}" = 1 ]; then exit 1; fi
exit 0
