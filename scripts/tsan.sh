#!/usr/bin/env bash
# The threaded tests under ThreadSanitizer: the library, the pump, the SoapySDR
# module and the tests built with -fsanitize=thread, then the programs whose
# tests call from several threads at once. Any report fails the run, from the
# test programs and from the pumps they start alike.
# Usage: scripts/tsan.sh [build-dir]   (default build-tsan; KV_TSAN_JOBS, KV_CMAKE_ARGS)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tsan}
jobs=${KV_TSAN_JOBS:-$(nproc)}

# The threaded tests run on the virtual receiver: the emulated USB bus is left
# out of this build. Only the programs below and what they start are built.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TSAN=ON -DKV_WERROR=ON \
  -DKV_BUILD_TOOLS=ON -DKV_WITH_USB_EMULATION=OFF ${KV_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs" --target dsp_tests soapy_tests soapy_stress_tests \
  soapy_stall_tests host_policy_e2e_tests kvapiSupport KVDATAPUMP

logs=$(cd "$build" && pwd)/tsan-reports
rm -rf "$logs"
mkdir -p "$logs"
# Each process writes its reports to a file of its own there (log_path), so a
# race in a pump the tests start counts as one in a test program does.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$logs/report"

status=0
run() {
  echo "== $*"
  "$build/bin/$@" || status=1
}
run dsp_tests --gtest_filter='*TwoThreads*'
run soapy_tests
run soapy_stress_tests
run soapy_stall_tests
run host_policy_e2e_tests --gtest_filter='*TwoThreads*'

if compgen -G "$logs/report*" >/dev/null; then
  echo "ThreadSanitizer reported:"
  cat "$logs"/report*
  status=1
fi
exit $status
