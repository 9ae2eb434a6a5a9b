#!/usr/bin/env bash
# Runs the SoapyRemote test in network and mount namespaces of its own: only
# loopback, and a private /run holding a system bus and an mDNS daemon started
# for the test (the server will not run without them). Nothing of the host's
# bus or daemons is used, so a stale socket or pid file left there cannot
# break the run.
# Usage: soapy_remote_test.sh PYTHON TEST_FILE. Exit 77: cannot run here.
set -euo pipefail
python=$1
test_file=$2
for tool in unshare ip dbus-daemon avahi-daemon SoapySDRServer; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
if [ "$(id -u)" -ne 0 ] || ! unshare --net --mount true 2>/dev/null; then
  echo "SKIP: needs permission to make network and mount namespaces"
  exit 77
fi

exec unshare --net --mount bash -euo pipefail -c '
  wait_for() {  # wait_for WHAT COMMAND...: up to 10 s
    local what=$1; shift
    for _ in $(seq 100); do
      if "$@" 2>/dev/null; then return 0; fi
      sleep 0.1
    done
    echo "FAIL: $what did not start" >&2
    exit 1
  }
  ip link set lo up
  for dir in /run/dbus /run/avahi-daemon; do
    mkdir -p "$dir"
    mount -t tmpfs -o mode=0755 tmpfs "$dir"
  done
  dbus-daemon --system --fork
  wait_for "the system bus" test -S /run/dbus/system_bus_socket
  avahi-daemon --no-drop-root --no-chroot --no-rlimits &
  avahi=$!
  trap "kill $avahi 2>/dev/null || true; kill \$(cat /run/dbus/pid) 2>/dev/null || true" EXIT
  wait_for "avahi-daemon" avahi-daemon --check
  "$0" -m pytest -q -p no:cacheprovider "$1"
' "$python" "$test_file"
