#!/bin/sh
# Installs the build into a prefix of its own and uses it as a user would:
# checks that each part is in its place, builds measure_tone.c through
# pkg-config and runs it on the virtual receiver with no LD_LIBRARY_PATH (the
# library must start its pump from the install), loads the Python package from
# the install, and builds measure_tone.c once more in a CMake project through
# find_package(kvapi).
#
# Usage: install_test.sh CMAKE BUILD_DIR LIBDIR PYTHON_DIR SOURCE_DIR WITH_HOST WITH_SOAPY
#   LIBDIR, PYTHON_DIR: the install's library and Python folders, relative to the prefix;
#   WITH_HOST, WITH_SOAPY: 1 when libkvhost.so, the SoapySDR module were built.
set -eu
[ $# -eq 7 ] || { echo "usage: $0 CMAKE BUILD_DIR LIBDIR PYTHON_DIR SOURCE_DIR WITH_HOST WITH_SOAPY" >&2; exit 2; }
cmake=$1 build=$2 libdir=$3 pydir=$4 source=$5 with_host=$6 with_soapy=$7

# Every step that could hang is bounded; a start of the receiver takes about 10 s.
step_limit=60

work=$(mktemp -d "${TMPDIR:-/tmp}/kvapi-install-test.XXXXXX")
prefix=$work/prefix
pump=$prefix/$libdir/kvapi/KVDATAPUMP
finish() {
  # A pump of this install left behind by a failed run: ours, named by its file.
  for process in /proc/[0-9]*; do
    if [ "$(readlink "$process/exe" 2>/dev/null)" = "$pump" ]; then
      kill "${process#/proc/}" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap finish EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

timeout $step_limit "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }

# Each part in its place.
expect_file() { [ -f "$prefix/$1" ] || fail "missing: $1"; }
expect_file "$libdir/libKV_API.so.0"
[ -L "$prefix/$libdir/libKV_API.so" ] || fail "libKV_API.so is not the link to the versioned library"
expect_file include/kv_api.h
expect_file "$libdir/pkgconfig/kvapi.pc"
expect_file "$libdir/cmake/kvapi/kvapiConfig.cmake"
expect_file "$libdir/cmake/kvapi/kvapiConfigVersion.cmake"
[ -x "$pump" ] || fail "missing: $libdir/kvapi/KVDATAPUMP"
# The pump is only in the private folder, so the run below shows the library finds it there.
[ ! -e "$prefix/$libdir/KVDATAPUMP" ] || fail "KVDATAPUMP installed straight into $libdir"
[ -x "$prefix/bin/kvtool" ] || fail "missing: bin/kvtool"
[ -x "$prefix/bin/clockpeek" ] || fail "missing: bin/clockpeek"
expect_file lib/udev/rules.d/60-kvapi-receiver.rules
expect_file "$pydir/kvapi/__init__.py"
expect_file "$pydir/kvapi/_install_layout.py"
if [ "$with_host" = 1 ]; then
  expect_file "$libdir/libkvhost.so"
  expect_file include/kv_host.h
fi
if [ "$with_soapy" = 1 ]; then
  ls "$prefix/$libdir"/SoapySDR/modules*/libkvapiSupport.so >/dev/null 2>&1 ||
    fail "missing: $libdir/SoapySDR/modules*/libkvapiSupport.so"
fi
# Installed code refers to no folder of the build.
for file in "$prefix/bin/"* "$prefix/$libdir/"*.so* "$pump" "$prefix/$libdir"/SoapySDR/modules*/*.so; do
  [ -f "$file" ] || continue
  if readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$file has a run path into the build folder"
  fi
done

# A clean environment: the virtual receiver with the default scene, a runtime
# folder of our own, and no library path.
unset LD_LIBRARY_PATH KV_SIM_SCENE KV_SIM_TRACE KV_DEVICE_SERIAL KVAPI_LIBRARY
export KV_USB=sim KV_RUNTIME_DIR="$work/run"
mkdir -m 700 "$KV_RUNTIME_DIR"

timeout $step_limit "$prefix/bin/kvtool" --version >/dev/null || fail "the installed kvtool does not run"

# pkg-config, as a C developer builds a program; the run path from pkg-config's libdir.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pkg-config --exists kvapi || fail "pkg-config does not find kvapi"
pc_libdir=$(pkg-config --variable=libdir kvapi)
[ "$pc_libdir" = "$prefix/$libdir" ] || fail "kvapi.pc's libdir is $pc_libdir"
host_flag=
[ "$with_host" = 1 ] && host_flag=-DKV_WITH_HOST
# shellcheck disable=SC2046
cc -o "$work/measure_tone" "$source/measure_tone.c" $host_flag \
  $(pkg-config --cflags --libs kvapi) -Wl,-rpath,"$pc_libdir" -lm ||
  fail "measure_tone.c does not build through pkg-config"
echo "pkg-config: $(pkg-config --cflags --libs kvapi)"
timeout $step_limit "$work/measure_tone" || fail "measure_tone on the virtual receiver"

# The Python package loads the installed library (Debian's python3 with numpy).
if [ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import numpy" 2>/dev/null; then
  loaded=$(cd "$work" && PYTHONPATH="$prefix/$pydir" timeout $step_limit /usr/bin/python3 -c '
import os, kvapi
lib = kvapi.library()
print(os.path.realpath(lib._name), lib.KVAPI_GetSerNum())') || fail "the installed Python package"
  echo "python: $loaded"
  real_library=$(readlink -f "$prefix/$libdir/libKV_API.so")
  [ "$loaded" = "$real_library 10000001" ] || fail "Python loaded: $loaded, expected $real_library"
fi

# The CMake package, as a CMake project finds it.
timeout $step_limit "$cmake" -S "$source/consumer" -B "$work/consumer" \
  -DCMAKE_PREFIX_PATH="$prefix" -DMEASURE_TONE_SOURCE="$source/measure_tone.c" \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; fail "find_package(kvapi)"; }
timeout $step_limit "$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "building against kvapi::KV_API"; }
timeout $step_limit "$work/consumer/measure_tone" --serial ||
  fail "measure_tone built through find_package(kvapi)"
echo "PASS"
