#!/usr/bin/env bash
# SoapySDRUtil finds, probes and streams from the virtual receiver through the
# module. Usage: soapy_util_test.sh SoapySDRUtil MODULE_DIR
set -euo pipefail
util=$1
export SOAPY_SDR_PLUGIN_PATH=$2 KV_USB=sim
KV_RUNTIME_DIR=$(mktemp -d /tmp/kvsoapy-XXXXXX)
export KV_RUNTIME_DIR
unset KV_SIM_SCENE
trap 'rm -rf "$KV_RUNTIME_DIR"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$("$util" --find="driver=kvapi")
grep -q "serial = 10000001" <<<"$out" || fail "--find lists no receiver: $out"

out=$(timeout 60 "$util" --probe="driver=kvapi,serial=10000001")
grep -q "Stream formats: CS16, CF32" <<<"$out" || fail "--probe shows no stream formats: $out"
grep -q "ATT gain range: \[-15, 0, 5\] dB" <<<"$out" || fail "--probe shows no attenuator: $out"
grep -Eq "temperature \(Temperature\): 30\.0+ C" <<<"$out" || fail "--probe reads no temperature"

# The rate test runs until interrupted; a few seconds show the rate.
out=$(timeout --signal=INT 25 "$util" --args="driver=kvapi" --rate=486111 --direction=RX 2>&1 || true)
rate=$(grep -Eo "[0-9.]+ Msps" <<<"$out" | tail -1 | cut -d' ' -f1)
[ -n "$rate" ] || fail "--rate printed no rate: $out"
awk -v r="$rate" 'BEGIN { exit !(r > 0.45 && r < 0.52) }' || fail "--rate sustained $rate Msps"
echo "SoapySDRUtil: find, probe and $rate Msps"
