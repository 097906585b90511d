#!/usr/bin/env bash
# Runs one command in a Wine session of its own and ends the session after it:
#
#   scripts/wine-session.sh COMMAND [ARGS...]
#
# The session is scripts/lib.sh's (vesk_start_session): the display VESK_DISPLAY (an Xvfb is
# started there unless one runs; default the first free of :90..:99), the prefix
# VESK_WINEPREFIX (default a fresh one under /tmp, removed at the end) with a persistent
# wineserver, the loader VESK_WINE. COMMAND finds DISPLAY, WINEPREFIX and the rest exported.
# At the end, however COMMAND ends, the prefix's processes and wineserver are ended and the
# Xvfb started here is stopped. tests/e2e/run.py runs itself through this script when it is
# not started inside a session. Exit status: COMMAND's (1 when the session could not start).
set -uo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
[ $# -gt 0 ] || { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

vesk_make_work wine-session
vesk_session_traps
vesk_use_wine "$VESK_WINE"
vesk_start_session "${VESK_DISPLAY:-}" "${VESK_WINEPREFIX:-$VESK_WORK/wine}" || exit 1
echo "wine session: display $DISPLAY, prefix $WINEPREFIX, loader $VESK_WINE" >&2
# In the background and waited for, so a signal to this script ends COMMAND too at once and
# the session after it (a foreground command would hold the trap until it ended by itself).
"$@" &
command_pid=$!
trap 'kill "$command_pid" 2>/dev/null; exit 130' INT TERM
wait "$command_pid"
