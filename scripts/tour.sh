#!/usr/bin/env bash
# Sets everything up, builds for the host and takes the tour of the virtual
# board: the deliverables at work, with their screenshots under out/tour.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j"$(nproc)" --target vboard_tour
build/dev/vboard/tour/vboard_tour out/tour
