#!/usr/bin/env bash
# The first thing to run: installs what is missing, builds, and runs the
# command-line program on the virtual receiver, ending with a calibrated
# spectrum of the broadcast band and a plot of it. Usage: scripts/demo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/setup.sh "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kvtool KVDATAPUMP
tool="$build/bin/kvtool"
run() {
  echo
  echo "\$ kvtool $*"
  "$tool" "$@"
}
run --sim list
run --sim info
run --sim stream 100.3M --packets 5
run --sim sweep 88M:108M -o "$build/fm-band.csv" --plot "$build/fm-band.png" --peaks 5
echo
echo "spectrum: $build/fm-band.csv (frequency_hz,dbm), plot: $build/fm-band.png"
