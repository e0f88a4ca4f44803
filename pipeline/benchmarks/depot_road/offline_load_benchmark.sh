#!/usr/bin/env bash
# Times the offline load against `xz -T1 -d` of the records it decodes, on one core (run by hand,
# not by CI): a build of 4 depots of real binaries, records xz-compressed and encrypted, zipped
# as depots.zip; depot_road_tool --offline unzips it, checks every capsule and unpacks it. The
# yardstick decompresses the same records' xz streams (the forge's --streams) to /dev/null.
#
#   pipeline/benchmarks/depot_road/offline_load_benchmark.sh BUILD_DIR [MIB] [CPU] [RUNS]
# BUILD_DIR as for depot_road_benchmark.sh. MIB: unpacked size (256). CPU: the processor (9).
# RUNS: pairs timed after one warm-up pair, A B A B (5). Prints the medians of the whole
# processes' wall times, the median of the pairs' ratios and the load's peak resident memory.
set -euo pipefail
shopt -s inherit_errexit

bin=$(realpath "$1")
mib=${2:-256}
cpu=${3:-9}
runs=${4:-5}
here=$(dirname "$(realpath "$0")")
forge="/usr/bin/python3 $here/../../tests/fixtures/pipeline_fixture.py"
work=$(mktemp -d /tmp/offline-load-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

/usr/bin/python3 "$here/depot_sources.py" src "$mib" 4
$forge key --name bench --out access.json
openssl genrsa -out signing.pem 2048 2>/dev/null
openssl rsa -in signing.pem -pubout -out signing.pub 2>/dev/null
XZ_OPT=-0 $forge offline --out offline --build-id 1001 --version 1.0 --key signing.pem \
  --depot D0 src/D0 --depot D1 src/D1 --depot D2 src/D2 --depot D3 src/D3 \
  --required D0 --required D1 --required D2 --required D3 --record-xz --streams \
  --access-key access.json
mkdir -p root/etc/kelv root/tmp
echo '{}' > root/etc/kelv/host.json

timed() {  # command...: prints "wall_seconds peak_kib", fails when the command does
  local start=$EPOCHREALTIME
  /usr/bin/time -f %M -o time.out taskset -c "$cpu" "$@" > /dev/null 2> run.err || {
    cat run.err >&2; return 1; }
  echo "$start $EPOCHREALTIME $(cat time.out)" | awk '{printf "%.3f %d\n", $2 - $1, $3}'
}
load() {
  rm -rf root/var && mkdir -p root/var/root
  KELV_HOST_ROOT="$work/root" timed "$bin/depot_road_tool" --offline offline signing.pub
}
records() { timed sh -c 'cat offline/build/streams/*.xz | xz -T1 -d > /dev/null'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
load > /dev/null; records > /dev/null  # warm-up pair
: > pairs
for _ in $(seq "$runs"); do a=$(load); b=$(records); echo "$a $b" >> pairs; done
printf '%-9s %-4s %10s %10s %8s %10s\n' build core load_s xz_T1_s ratio load_MiB
printf '%-9s %-4s %10.2f %10.2f %8.3f %10.0f\n' "${mib}MiB" "$cpu" "$(cut -d' ' -f1 pairs | median)" \
  "$(cut -d' ' -f3 pairs | median)" "$(awk '{print $1 / $3}' pairs | median)" \
  "$(cut -d' ' -f2 pairs | median | awk '{print $1 / 1024}')"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
