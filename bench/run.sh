#!/usr/bin/env bash
# Builds the benchmarks optimised and prints their figures: Google Benchmark
# times (key scan, power-microcontroller queries, calls forwarded to the
# daemon against a bare socket round trip, polling code's virtual time in the
# board's exact and device timings, a calibration scenario's wall time in
# each, the live board's CPU and memory
# idle and under waiting long polls), callgrind's instruction counts per
# panelio scan, the panel's framebuffer-to-canvas latency in headless
# Chromium, and the live board's memory and worst round trip over a
# compressed day (board_soak, about two minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" --target panelio_bench panelio_scan_count ph_bench timing_bench daemon_bench panel_bench vboard_panel_demo \
  board_soak vboard vboard_preload touchcal
b=build/bench/bench
"$b/panelio_bench"
"$b/ph_bench"
# Virtual time: the counters are the figures.
"$b/timing_bench"
# Forwarded calls against the bare round trip: the daemon's cost is the ratio.
"$b/daemon_bench"
"$b/panel_bench"

echo
echo "a scenario's wall time against its board time: the whole calibration example,"
echo "in device timing (touchcal's usleep(1) polls take a tick or two) and exact timing (1 us each):"
PATH="$PWD/build/bench/touchcal:$PATH" build/bench/vboard/cli/vboard test --out "build/bench/scenarios-device" \
  examples/calibrate.scenario
PATH="$PWD/build/bench/touchcal:$PATH" build/bench/vboard/cli/vboard test --timing exact --stall 600 \
  --out "build/bench/scenarios-exact" examples/calibrate.scenario

echo
echo "the live board: a 60 s poll of /dev/ts, 2000 refused 64 KiB writes, the record downloaded:"
"$b/board_soak" build/bench/vboard/cli/vboard 60 2000

scans=2000
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo
echo "panelio, instructions per scan (callgrind, $scans scans):"
# Exclusive instruction counts under the timer callback: the module's own
# functions (compiled from panelio.c), and everything.
count() {  # mode scans -> "own total"
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" --toggle-collect=key_device_timer \
    "$b/panelio_scan_count" "$1" "$2" >/dev/null 2>&1
  callgrind_annotate --auto=no --inclusive=no "$tmp/out" 2>/dev/null | awk '
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
    /panelio\.c:/    { gsub(",", "", $1); own += $1 }
    END { print own + 0, total + 0 }'
}
for mode in idle keys keys-full; do
  # The fill before the measured scans is taken off by a run without them.
  read -r own0 total0 < <(count "$mode" 0)
  read -r own total < <(count "$mode" "$scans")
  printf '  %-10s module %6d   total %6d\n' "$mode" $(((own - own0) / scans)) $(((total - total0) / scans))
done

# The panel: playwright-core as the browser tests pin it, installed here.
echo
node_dir=build/bench/panel-node
mkdir -p "$node_dir"
cp vboard/panel/tests/browser/package.json vboard/panel/tests/browser/package-lock.json "$node_dir"
(cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
for bpp in 16 32; do
  NODE_PATH="$PWD/$node_dir/node_modules" PANEL_HOST="$PWD/build/bench/vboard/panel/vboard_panel_demo" \
    node bench/panel_latency.js 200 "$bpp"
done
