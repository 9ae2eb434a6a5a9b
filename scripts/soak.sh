#!/usr/bin/env bash
# Long runs on the virtual receiver, too long for CI; each prints a table to
# standard output, one line per sample.
#
# Usage: scripts/soak.sh stream [MINUTES] [BUILD]   (default 30 minutes)
#          kvtool stream at the real rate; the host's and the pump's RSS (kB)
#          and descriptor counts every minute, then the stream's own summary
#          (samples and losses).
#        scripts/soak.sh sweep [MINUTES] [BUILD]    (default 60 minutes)
#          kvtool sweep --repeat 0 over 88-108 MHz; the same figures every
#          minute, then the sweeps done.
#        scripts/soak.sh cycles [N] [BUILD]         (default 1000)
#          N runs of kvtool sweep (start, measure, stop), the pump killed at a
#          random moment in every tenth; per cycle: exit status, milliseconds,
#          pumps of the runtime folder left behind, files in it, and the
#          machine's available memory (kB).
# Every run gets a runtime folder and cache of its own under a temporary folder.
set -u
cd "$(dirname "$0")/.."
mode=${1:-}
build=${3:-build}
tool=$PWD/$build/bin/kvtool
case $mode in stream|sweep|cycles) ;; *) sed -n '2,16p' "$0" >&2; exit 2;; esac
[ -x "$tool" ] || { echo "no kvtool in $build/bin: build first" >&2; exit 2; }
work=$(mktemp -d /tmp/kv-soak-XXXXXX)
export KV_USB=sim KV_RUNTIME_DIR=$work/rt XDG_CACHE_HOME=$work/cache
mkdir -p -m700 "$KV_RUNTIME_DIR"
echo "# $mode in $work" >&2

# Pumps started for this runtime folder (a test's or another user's are not ours).
pumps_of_folder() {
  local p
  for p in $(pgrep -u "$(id -u)" -x KVDATAPUMP); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "KV_RUNTIME_DIR=$KV_RUNTIME_DIR" && echo "$p"
  done
}

# Samples the host and its pump every minute while the host runs.
sample_minutes() {
  local host=$1 minutes=$2 pump m
  sleep 15
  pump=$(pumps_of_folder | head -n 1)
  echo "minute host_rss_kb host_fds pump_rss_kb pump_fds"
  for m in $(seq 0 "$minutes"); do
    kill -0 "$host" 2>/dev/null || break
    echo "$m $(awk '/VmRSS/{print $2}' /proc/$host/status) $(ls /proc/$host/fd | wc -l)" \
         "$(awk '/VmRSS/{print $2}' /proc/$pump/status 2>/dev/null) $(ls /proc/$pump/fd 2>/dev/null | wc -l)"
    [ "$m" -lt "$minutes" ] && sleep 60
  done
}

case $mode in
  stream)
    minutes=${2:-30}
    "$tool" stream 100.3M -o "$work/long" --seconds $((minutes * 60)) >"$work/out" 2>"$work/err" &
    host=$!
    sample_minutes $host "$minutes"
    wait $host
    echo "exit $?"
    cat "$work/out" "$work/err"
    ;;
  sweep)
    minutes=${2:-60}
    "$tool" -q sweep 88M:108M --repeat 0 -o "$work/sweep.csv" 2>"$work/err" &
    host=$!
    sample_minutes $host "$minutes"
    kill -INT $host
    wait $host
    status=$?
    # Sweeps are numbered from 0 in the file.
    echo "exit $status after $(($(tail -n 1 "$work/sweep.csv" | cut -d, -f1) + 1)) sweeps"
    cat "$work/err"
    rm -f "$work/sweep.csv"
    ;;
  cycles)
    n=${2:-1000}
    echo "cycle rc ms pumps_left rt_files mem_available_kb"
    for i in $(seq 1 "$n"); do
      t0=$(date +%s%N)
      timeout -s KILL 120 "$tool" -q sweep 99M:101M -o /dev/null 2>>"$work/errors" &
      host=$!
      if ((i % 10 == 0)); then
        sleep "$(awk -v r=$RANDOM 'BEGIN{printf "%.2f", r/32768*2.5}')"
        for p in $(pumps_of_folder); do kill -KILL "$p"; done
      fi
      wait $host
      rc=$?
      ms=$((($(date +%s%N) - t0) / 1000000))
      # A pump ends with its host; a loaded machine may take a moment.
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        left=$(pumps_of_folder | wc -l)
        [ "$left" -eq 0 ] && break
        sleep 0.2
      done
      echo "$i $rc $ms $left $(ls -A "$KV_RUNTIME_DIR" | wc -l) $(awk '/MemAvailable/{print $2}' /proc/meminfo)"
    done
    sort "$work/errors" | uniq -c >&2
    ;;
esac
