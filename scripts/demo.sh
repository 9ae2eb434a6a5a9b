#!/usr/bin/env bash
# The first thing to run: installs what is missing, builds, and runs the
# command-line program on the virtual receiver. Usage: scripts/demo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/setup.sh "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kvtool KVDATAPUMP
tool="$build/bin/kvtool"
echo
echo "\$ kvtool --sim info"
"$tool" --sim info
echo
echo "\$ kvtool --sim stream --freq 100.3e6 --packets 5"
"$tool" --sim stream --freq 100.3e6 --packets 5
