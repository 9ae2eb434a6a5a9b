#!/usr/bin/env bash
# Runs the SoapyRemote test in a network namespace with only loopback, with an
# mDNS daemon of its own there (the server will not run without one).
# Usage: soapy_remote_test.sh PYTHON TEST_FILE. Exit 77: cannot run here.
set -euo pipefail
python=$1
test_file=$2
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v avahi-daemon >/dev/null \
   || ! command -v SoapySDRServer >/dev/null; then
  echo "SKIP: needs root, unshare, avahi-daemon and SoapySDRServer"
  exit 77
fi
# avahi-daemon registers on the system bus; start one when none runs.
if [ ! -S /run/dbus/system_bus_socket ]; then
  mkdir -p /run/dbus
  dbus-daemon --system --fork
fi
exec unshare --net bash -euo pipefail -c '
  ip link set lo up
  avahi-daemon --kill 2>/dev/null || true
  avahi-daemon --daemonize --no-drop-root
  trap "avahi-daemon --kill 2>/dev/null || true" EXIT
  "$0" -m pytest -q -p no:cacheprovider "$1"
' "$python" "$test_file"
