# shellcheck shell=bash
# Shared by the build, test, demo and benchmark scripts, the release tools (tools/release),
# tests/run-wine and scripts/wine-session.sh (sourced, never run): the build root, the Wine
# loader, and the one place where a Wine session is started and ended: the Xvfb display, the
# prepared Wine prefix and its wineserver. The Python harness (tests/e2e/vesk_e2e/wine.py)
# starts none of these: it runs in a session opened here and calls these functions for what
# it does to its prefix. Also whether this machine runs 32-bit Windows programs at all.
# Installing tools is scripts/ensure-tools.sh's job, not this file's. Sets no shell options of
# its own.
#
# Settings (environment), the same names in every script:
#   VESK_BUILD_ROOT  where the trees go (build/ of the repository): native, sanitize, fuzz,
#                    win64, win32, demo-win64, bench-win64, bench-win32, release-tools; each
#                    tree's settings are its preset's in CMakePresets.json
#   VESK_JOBS        parallel build jobs (the machine's processors, nproc)
#   VESK_WINE        the Wine loader in use (/usr/lib/wine/wine64 when present, else wine)
#   VESK_WINE32      the loader for 32-bit runs (/usr/lib/wine/wine when present, else wine)
# VESK_PORT, VESK_DISPLAY and VESK_WINEPREFIX mean the same in each script; each says its
# defaults. The default display is the same everywhere: the first free of :90..:99.

VESK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VESK_BUILD_ROOT=${VESK_BUILD_ROOT:-$VESK_ROOT/build}
VESK_JOBS=${VESK_JOBS:-$(nproc 2>/dev/null || echo 2)}
export VESK_BUILD_ROOT VESK_JOBS

# Debian's /usr/bin/wine runs the 32-bit loader whenever wine32:i386 is installed, and on a
# kernel without 32-bit support that one fails for every program, x86_64 ones too. Named
# explicitly, the 64-bit loader runs x86_64 programs either way.
if [ -z "${VESK_WINE:-}" ]; then
  if [ -x /usr/lib/wine/wine64 ]; then VESK_WINE=/usr/lib/wine/wine64; else VESK_WINE=wine; fi
fi
if [ -z "${VESK_WINE32:-}" ]; then
  if [ -x /usr/lib/wine/wine ]; then VESK_WINE32=/usr/lib/wine/wine; else VESK_WINE32=wine; fi
fi
export VESK_WINE VESK_WINE32

VESK_XVFB_PIDS=()   # displays started by vesk_start_display
VESK_PREFIXES=()    # prefixes whose processes vesk_end_session ends
VESK_WORK=${VESK_WORK:-}
export VESK_32BIT_REASON=""  # why vesk_runs_32bit said no

# vesk_make_work NAME: a scratch folder /tmp/vesk-NAME.XXXXXX in VESK_WORK, removed by
# vesk_end_session.
vesk_make_work() {
  VESK_WORK=$(mktemp -d "/tmp/vesk-$1.XXXXXX")
}

# vesk_use_wine LOADER: LOADER becomes the Wine of this shell and of what it starts (the
# end-to-end harness, the demo and the benchmark take VESK_WINE as theirs). WINELOADER is how
# Wine finds the loader of the other architecture when a process starts one, so it is set
# only to a loader binary, never to a wrapper script such as /usr/bin/wine (which picks its own).
# VESK_WINESERVER is the wineserver of the same Wine: beside the loader with the same suffix
# (wine64 -> wineserver64), else plain wineserver beside it, else the one on the PATH.
vesk_use_wine() {
  local path folder name
  VESK_WINE=$1
  export VESK_WINE
  path=$(command -v "$1" 2>/dev/null || true)
  if [ -n "$path" ] && [ "$(head -c 4 "$path" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]; then
    export WINELOADER=$path
  else
    unset WINELOADER
  fi
  VESK_WINESERVER=wineserver
  if [ -n "$path" ]; then
    folder=$(dirname "$path")
    name=$(basename "$path")
    if [[ "$name" == wine* ]] && [ -x "$folder/wineserver${name#wine}" ]; then
      VESK_WINESERVER=$folder/wineserver${name#wine}
    elif [ -x "$folder/wineserver" ]; then
      VESK_WINESERVER=$folder/wineserver
    fi
  fi
  export VESK_WINESERVER
}

# vesk_start_display VAR [NAME]: an X display for Wine's windows; its name goes into VAR.
# NAME when given (an Xvfb is started there unless one runs already), else the first free of
# :90..:99. Displays started here are ended by vesk_end_session.
vesk_start_display() {
  # Locals of their own names: VAR is the caller's variable.
  local _vesk_var=$1 _vesk_name=${2:-} _vesk_n _vesk_pid _vesk_log=/dev/null
  if [ -z "$_vesk_name" ]; then
    for _vesk_n in 90 91 92 93 94 95 96 97 98 99; do
      if [ ! -e "/tmp/.X$_vesk_n-lock" ] && [ ! -e "/tmp/.X11-unix/X$_vesk_n" ]; then
        _vesk_name=":$_vesk_n"
        break
      fi
    done
    [ -n "$_vesk_name" ] || { echo "no free X display in :90..:99" >&2; return 1; }
  fi
  _vesk_n=${_vesk_name#:}
  if [ ! -e "/tmp/.X11-unix/X$_vesk_n" ]; then
    [ -n "$VESK_WORK" ] && _vesk_log=$VESK_WORK/xvfb-$_vesk_n.log
    Xvfb "$_vesk_name" -screen 0 1024x768x24 -nolisten tcp >"$_vesk_log" 2>&1 &
    _vesk_pid=$!
    VESK_XVFB_PIDS+=("$_vesk_pid")
    for _ in $(seq 1 150); do
      [ -e "/tmp/.X11-unix/X$_vesk_n" ] && break
      kill -0 "$_vesk_pid" 2>/dev/null || break
      sleep 0.1
    done
    # Another Xvfb may have taken the display in the meantime: then ours has ended.
    if [ ! -e "/tmp/.X11-unix/X$_vesk_n" ] || ! kill -0 "$_vesk_pid" 2>/dev/null; then
      echo "Xvfb did not start on $_vesk_name" >&2
      [ -f "$_vesk_log" ] && cat "$_vesk_log" >&2
      return 1
    fi
  fi
  printf -v "$_vesk_var" %s "$_vesk_name"
}

# vesk_prefix_env PREFIX: the environment of a Wine session in PREFIX for this shell and what
# it starts: no debug output unless WINEDEBUG says otherwise, no offer to install Mono or
# Gecko, no proxy (the test servers are on 127.0.0.1); VESK_WINE_SESSION names the prefix, so
# the Python harness knows it runs in a session opened here. The prefix's processes are ended
# by vesk_end_session.
vesk_prefix_env() {
  export WINEPREFIX=$1 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
  export VESK_WINE_SESSION=$1
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY
  VESK_PREFIXES+=("$1")
}

# vesk_prepare_prefix PREFIX: vesk_prefix_env, and the prefix made with "$VESK_WINE wineboot -i"
# unless it has been.
vesk_prepare_prefix() {
  local prefix=$1
  vesk_prefix_env "$prefix"
  # Up to three tries: several prefixes made at once (the end-to-end shards) on a loaded
  # machine, two cores, were seen to fail now and then, twice in a row too.
  if [ ! -f "$prefix/system.reg" ]; then
    local try
    for try in 1 2 3; do
      timeout 300 "$VESK_WINE" wineboot -i >/dev/null 2>&1 && return 0
      [ "$try" = 3 ] || sleep $((try * 5))
    done
    echo "wineboot -i failed in $prefix (loader $VESK_WINE)" >&2
    return 1
  fi
}

# vesk_keep_wineserver: a persistent wineserver for the prefix in WINEPREFIX, so that no
# program pays for its start; ended by vesk_end_prefix.
vesk_keep_wineserver() {
  timeout 30 "${VESK_WINESERVER:-wineserver}" -p >/dev/null 2>&1 || true
}

# vesk_start_session DISPLAY PREFIX: the Wine session the Windows tests, the end-to-end
# harness, the demo and the benchmark run in: the display DISPLAY, or the first free of
# :90..:99 when empty (vesk_start_display; exported as DISPLAY), PREFIX prepared
# (vesk_prepare_prefix) and its wineserver kept up, all with the loader VESK_WINE.
# vesk_end_session ends it.
vesk_start_session() {
  local display
  vesk_start_display display "$1" || return 1
  export DISPLAY=$display
  vesk_prepare_prefix "$2" || return 1
  vesk_keep_wineserver
  # Wine's own services start with the first program of a prefix that has none running, with
  # that program's output; kept up by the wineserver, they would hold a pipe open long after
  # the program ended (ctest, the first in a prefix made earlier, waited for its time-out).
  # Started here they have none.
  timeout 120 "$VESK_WINE" wineboot >/dev/null 2>&1 </dev/null || true
}

# vesk_end_prefix PREFIX [--wait]: ends every Windows process of PREFIX and its wineserver.
# With --wait, first gives the wineserver up to 60 s to end by itself (it writes the
# registry out as it ends; the benchmark copies the prefix after that).
vesk_end_prefix() {
  [ -d "$1" ] || return 0
  if [ "${2:-}" = --wait ]; then
    WINEPREFIX=$1 timeout 60 "${VESK_WINESERVER:-wineserver}" -w >/dev/null 2>&1 || true
  fi
  WINEPREFIX=$1 timeout 60 "${VESK_WINESERVER:-wineserver}" -k >/dev/null 2>&1 || true
}

# vesk_end_session: the end of what this script started: the Windows processes of its
# prefixes, its Xvfb displays, its scratch folder. vesk_session_traps runs it on exit.
vesk_end_session() {
  local prefix pid
  for prefix in "${VESK_PREFIXES[@]}"; do vesk_end_prefix "$prefix"; done
  for pid in "${VESK_XVFB_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  VESK_PREFIXES=()
  VESK_XVFB_PIDS=()
  if [ -n "$VESK_WORK" ]; then
    rm -rf "$VESK_WORK"
  fi
}

vesk_session_traps() {
  trap vesk_end_session EXIT
  trap 'exit 130' INT TERM
}

# vesk_runs_32bit LOADER PROGRAM [ARGS...]: whether this machine runs 32-bit Windows programs.
# PROGRAM, an i686 console program that ends by itself at once, is started once through LOADER
# in the current prefix. No when the loader could not start it: no loader, the kernel's "Exec
# format error", Wine's own loader failures (Wine 8 without its 32-bit half answers
# "Application could not be started ... ShellExecuteEx failed"). Yes otherwise, whatever
# PROGRAM's exit status: an i686 program that runs and fails is a test failure to report, not
# a missing capability. On a no, VESK_32BIT_REASON holds the first line the loader wrote.
vesk_runs_32bit() {
  local loader=$1 out status=0
  shift
  VESK_32BIT_REASON=""
  if ! command -v "$loader" >/dev/null 2>&1; then
    VESK_32BIT_REASON="no Wine loader $loader"
    return 1
  fi
  # Through bash's exec: timeout's own exec falls back to reading a binary the kernel refuses
  # as a shell script, whose errors would look like a program that ran and failed.
  out=$(timeout 120 bash -c 'exec "$0" "$@"' "$loader" "$@" 2>&1 </dev/null) || status=$?
  [ "$status" = 0 ] && return 0
  if [ "$status" = 126 ] || [ "$status" = 127 ] ||
     grep -qiE 'exec format error|cannot execute|could not exec|wine32 is missing|could not load (kernel32|ntdll)|bad exe format|application could not be started|shellexecuteex failed' <<<"$out"; then
    VESK_32BIT_REASON=$(grep -m1 . <<<"$out" || echo "$loader ended with status $status")
    return 1
  fi
  return 0
}
