#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and is missing: the
# one place that installs tools. Sourced by test-all.sh, demo.sh, bench/run.sh and .ci/run, or
# run on its own (ensure-tools.sh [--wine32]). Needs root only when something is missing.
#   vesk_ensure_tools        the build and test tools
#   vesk_ensure_bench_tools  those and curl, the benchmark's native yardstick
#   vesk_ensure_wine32       32-bit Wine (i386 multiarch), for running the i686 tree
#   vesk_ensure_osslsigncode osslsigncode 2.9 or later, for the signing tests

VESK_PACKAGES=(cmake g++ make googletest wine wine64 mingw-w64 g++-mingw-w64-x86-64-posix
               g++-mingw-w64-i686-posix xvfb xauth imagemagick librsvg2-bin openssl python3
               ca-certificates clang libclang-rt-14-dev apache2 libapache2-mod-php libssl-dev
               php-cli bsdiff nginx php-fpm varnish squid)

vesk_tools_missing() {
  local tool
  for tool in cmake g++ make wine wineserver wineboot x86_64-w64-mingw32-g++-posix \
              i686-w64-mingw32-g++-posix x86_64-w64-mingw32-windres Xvfb xauth import \
              rsvg-convert openssl python3 clang clang++; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool"; return 0; }
  done
  [ -f /usr/src/googletest/CMakeLists.txt ] || { echo googletest; return 0; }
  # libFuzzer's runtime, for the bounded fuzzing stage.
  compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ||
    { echo libclang-rt-14-dev; return 0; }
  # Apache with PHP serves one whole update in the end-to-end suite, as the maker's server does.
  [ -x /usr/sbin/apache2 ] || { echo apache2; return 0; }
  compgen -G '/usr/lib/apache2/modules/libphp*.so' >/dev/null || { echo libapache2-mod-php; return 0; }
  # libcrypto's headers: the release scripts' native program (tools/) stands it in for CNG.
  [ -f /usr/include/openssl/evp.h ] || { echo libssl-dev; return 0; }
  # PHP's own server serves the server kit in the release scripts' tests.
  command -v php >/dev/null 2>&1 || { echo php-cli; return 0; }
  # The server kit's other origin (nginx with PHP-FPM) and the caches in front of it.
  [ -x /usr/sbin/nginx ] || { echo nginx; return 0; }
  compgen -G '/usr/sbin/php-fpm*' >/dev/null || { echo php-fpm; return 0; }
  [ -x /usr/sbin/varnishd ] || { echo varnish; return 0; }
  [ -x /usr/sbin/squid ] || { echo squid; return 0; }
  # bsdiff makes the patches publish-release.sh publishes (and bspatch checks them in its tests).
  command -v bsdiff >/dev/null 2>&1 || { echo bsdiff; return 0; }
  # wine64 is the loader that runs the x86_64 programs.
  [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 || { echo wine64; return 0; }
  return 0
}

vesk_ensure_tools() {
  local missing
  missing=$(vesk_tools_missing)
  if [ -z "$missing" ]; then
    return 0
  fi
  echo "== installing build and test tools (missing: $missing)"
  if [ "$(id -u)" != 0 ]; then
    echo "error: '$missing' is missing and installing it needs root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${VESK_PACKAGES[*]}" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  timeout 900 apt-get update
  timeout 1800 apt-get install -y --no-install-recommends "${VESK_PACKAGES[@]}"
  missing=$(vesk_tools_missing)
  if [ -n "$missing" ]; then
    echo "error: still missing after the install: $missing" >&2
    return 1
  fi
}

vesk_ensure_bench_tools() {
  vesk_ensure_tools || return 1
  command -v curl >/dev/null 2>&1 && return 0
  echo "== installing curl"
  vesk_need_root curl || return 1
  export DEBIAN_FRONTEND=noninteractive
  timeout 900 apt-get update && timeout 900 apt-get install -y --no-install-recommends curl
}

# 32-bit Wine comes through Debian's multiarch. Once it is installed /usr/bin/wine always runs
# the 32-bit loader, so the scripts name the 64-bit one (scripts/lib.sh), and whether the
# machine runs 32-bit programs at all is checked before the i686 runs (vesk_runs_32bit). Wine
# prefixes made before this install lack their 32-bit half: make them afterwards.
vesk_ensure_wine32() {
  if [ ! -x /usr/lib/wine/wine ]; then
    echo "== installing 32-bit Wine (wine32:i386)"
    vesk_need_root wine32:i386 || return 1
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      dpkg --add-architecture i386 || return 1
    fi
    timeout 900 apt-get update &&
      timeout 1800 apt-get install -y --no-install-recommends wine32:i386 || return 1
    [ -x /usr/lib/wine/wine ] || { echo "error: no /usr/lib/wine/wine after installing wine32:i386" >&2; return 1; }
  fi
  vesk_ensure_i386_emulation
}

# Some kernels are built without 32-bit support ("Exec format error" for every i386 program).
# There the 32-bit loader can still run under qemu's user-mode emulation, registered with the
# kernel's binfmt_misc. Bookworm's own qemu 7.2 is not enough: it treats MAP_FIXED_NOREPLACE as
# a hint, and Wine's address-space reservation then loops for minutes; the qemu of
# bookworm-backports (10.x) runs it. Does nothing where 32-bit programs run already, unless
# VESK_EMULATE_I386=1: then the emulation is registered all the same, and since binfmt_misc's
# handlers come before the kernel's own ELF loader, every i386 program (Wine's 32-bit loader,
# its preloader, what they start) runs under qemu as on a kernel without 32-bit support; this
# is how the i686 runs of such a machine are reproduced on another one. Writing -1 to
# /proc/sys/fs/binfmt_misc/qemu-i386 removes it again.
VESK_QEMU_I386_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
VESK_QEMU_I386_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
vesk_ensure_i386_emulation() {
  local out binfmt=/proc/sys/fs/binfmt_misc qemu=/usr/bin/qemu-i386-static
  if [ "${VESK_EMULATE_I386:-0}" = 1 ]; then
    echo "== VESK_EMULATE_I386=1: every i386 program runs under qemu's emulation"
  else
    # Through bash's exec: timeout's own exec falls back to reading a refused binary as a script.
    out=$(timeout 60 bash -c 'exec /usr/lib/wine/wine --version' 2>&1) && return 0
    grep -qi 'exec format error' <<<"$out" || { echo "32-bit Wine loader: $out" >&2; return 1; }
    echo "== this kernel runs no 32-bit programs: registering qemu's i386 emulation"
  fi
  vesk_need_root qemu-user-static || return 1
  export DEBIAN_FRONTEND=noninteractive
  if ! "$qemu" --version 2>/dev/null | grep -qE 'version ([1-9][0-9]|[89])\.'; then
    vesk_install_from_backports qemu-user-static || return 1
  fi
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" || return 1
  [ -e "$binfmt/qemu-i386" ] && echo -1 >"$binfmt/qemu-i386"
  # F: the kernel opens the emulator now, so it works in any mount namespace later on.
  printf ':qemu-i386:M::%s:%s:%s:F\n' "$VESK_QEMU_I386_MAGIC" "$VESK_QEMU_I386_MASK" "$qemu" \
    >"$binfmt/register" || return 1
  out=$(timeout 120 bash -c 'exec /usr/lib/wine/wine --version' 2>&1) || { echo "32-bit Wine loader under qemu: $out" >&2; return 1; }
  echo "32-bit Wine loader under qemu: $out"
}

# The signing tests verify against a throwaway root that publishes no revocation list, which
# needs osslsigncode's -ignore-crl (2.9); bookworm's own package is 2.5, its backports have 2.9.
vesk_ensure_osslsigncode() {
  if osslsigncode --version 2>/dev/null | grep -qE '^osslsigncode ([3-9]|2\.(9|[1-9][0-9]))'; then
    return 0
  fi
  echo "== installing osslsigncode 2.9 or later"
  vesk_need_root osslsigncode || return 1
  vesk_install_from_backports osslsigncode
}

# vesk_install_from_backports PACKAGE: PACKAGE from this release's backports (root).
vesk_install_from_backports() {
  local codename
  export DEBIAN_FRONTEND=noninteractive
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  echo "deb http://deb.debian.org/debian $codename-backports main" \
    >/etc/apt/sources.list.d/vesk-backports.list
  timeout 900 apt-get update &&
    timeout 900 apt-get install -y --no-install-recommends -t "$codename-backports" "$1"
}

vesk_need_root() {  # what
  [ "$(id -u)" = 0 ] && return 0
  echo "error: installing $1 needs root" >&2
  return 1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  vesk_ensure_tools
  if [ "${1:-}" = --wine32 ]; then vesk_ensure_wine32; fi
fi
