#!/usr/bin/env bash
# The board live: sets everything up, builds, starts the daemon with its
# panel, prints the panel's address (with the token only its owner may
# know) and runs a demonstration on the board:
# touchcal's calibration, done by hand in the browser (the mouse on the LCD
# is the pen), then its drawing test, while a key reader shows every press
# as panelio and orvokbd deliver it. Ctrl-C stops it all.
#   scripts/live.sh [--no-setup]   (--no-setup: skip deps.sh and the build)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --no-setup ]; then
  scripts/deps.sh
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j"$(nproc)" --target vboard vboard_preload touchcal vboard_keyreader
fi

B=build/dev
vboard=$B/vboard/cli/vboard
out=out/live
mkdir -p "$out/disk"

pids=()
# Programs first, so that each closes its files on a board still there,
# then the daemon. Background jobs of a script ignore SIGINT, so everyone
# is told with SIGTERM, by the id this script started it with.
stop() {
  trap - EXIT INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  echo "live: stopped"
}
trap stop EXIT
trap 'exit 130' INT TERM

# The daemon's output holds the panel's token: for this account's eyes only.
install -m 600 /dev/null "$out/daemon.out"
# At the device's pace: sleeps end on its kernel's 10 ms ticks.
# The panel's record button saves its scenarios in $out/recordings.
"$vboard" daemon --web --timing device --record "$out/recordings" --sandbox "$out/disk" >"$out/daemon.out" 2>&1 &
pids+=($!)
socket='' url=''
for _ in $(seq 100); do
  socket=$(sed -n 's/^VBOARD_SOCKET=//p' "$out/daemon.out")
  url=$(sed -n 's/^panel: //p' "$out/daemon.out")
  [ -n "$socket" ] && [ -n "$url" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$out/daemon.out" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "live: the daemon did not start" >&2; exit 1; }
export VBOARD_SOCKET=$socket

echo
echo "  The board's panel: $url"
echo "  Open it in a browser on this machine; the token in it is the panel's key"
echo "  (the page trades it for a cookie). Programs join the board with"
echo "    VBOARD_SOCKET=$socket $vboard run -- PROGRAM"
echo

# The key reader: every record of /dev/panelio and /dev/input/event0.
"$vboard" run -- "$B/vboard/keyreader/vboard_keyreader" > >(sed -u 's/^/[keys] /') 2>&1 &
pids+=($!)

# touchcal prints every sample; its whole output goes to a log, and the
# steps a person follows to the terminal. stdbuf: line by line through the pipe.
shown='Average|Calibration points|Touch screen test|Get More|Error|error|^vboard:'
echo "[touchcal c] Calibration: on each cross in the LCD (three of them), press the mouse, hold it about a second, and let go: the cross moves on when you lift."
"$vboard" run -- stdbuf -oL "$B/touchcal/touchcal" c \
  > >(tee "$out/touchcal-c.log" | grep --line-buffered -E "$shown" | sed -u 's/^/[touchcal c] /') 2>&1 &
pids+=($!)
status=0
wait "${pids[-1]}" || status=$?
unset 'pids[-1]'
# 65 is touchcal's own "calibrated"; anything else (the board gone, the
# tool stopped) is said here and ends the demonstration with it.
if [ "$status" -ne 65 ]; then
  echo "[touchcal c] failed with status $status: see $out/touchcal-c.log" >&2
  exit 1
fi
echo "[touchcal c] done: $out/disk/system/cali.dat"

echo "[touchcal t] Drawing test: draw on the LCD with the mouse; pen up in the bottom-right corner clears it. Ctrl-C ends the demonstration."
"$vboard" run -- stdbuf -oL "$B/touchcal/touchcal" t > "$out/touchcal-t.log" 2>&1 &
pids+=($!)
wait "${pids[-1]}" || true
unset 'pids[-1]'
# The drawing test ended by itself: the board stays on until Ctrl-C.
wait
