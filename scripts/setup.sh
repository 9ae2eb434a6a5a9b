#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those
# missing), then configures the build folder. Usage: scripts/setup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

packages=(build-essential cmake pkg-config googletest libgtest-dev libgmock-dev
          libbenchmark-dev libfftw3-dev nlohmann-json3-dev libftdi1-dev libcli11-dev
          umockdev libumockdev-dev
          libplplot-dev plplot-driver-cairo libpng-dev chrony
          libsoapysdr-dev soapysdr-tools python3-soapysdr soapysdr-module-remote
          soapyremote-server avahi-daemon dbus iproute2 python3-numpy python3-pytest python3-matplotlib
          gnuradio libcpp-httplib-dev chromium chromium-driver python3-selenium
          clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KV_CMAKE_ARGS:-}
