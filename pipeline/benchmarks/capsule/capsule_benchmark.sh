#!/usr/bin/env bash
# Times the capsule reader against the tools it is measured by (run by hand, not by CI):
#   1. one large file in an encrypted xz capsule against `xz -T1 -d` of the same xz data, with
#      the reader's peak RSS, at 100 MiB and 1 GiB;
#   2. 10,000 small encrypted files against `tar -xf` of the tree plus 10,000 PBKDF2 derivations
#      (what the records' initialisation vectors cost).
#
#   [CPU=9] [RUNS=5] pipeline/benchmarks/capsule/capsule_benchmark.sh TOOL [SIZES_MIB...]
# TOOL is the built capsule_unpack_tool (cmake --preset bench; target capsule_unpack_tool). Every
# command runs on processor CPU; reader and yardstick alternate (one warm-up pair, then RUNS
# pairs), and each row prints the medians of the wall times and of the pairs' ratios.
set -euo pipefail
shopt -s inherit_errexit

tool=$(realpath "$1"); shift
sizes=("${@:-100 1024}")
cpu=${CPU:-9}
runs=${RUNS:-5}
forge="/usr/bin/python3 $(dirname "$(realpath "$0")")/../../tests/fixtures/pipeline_fixture.py"
work=$(mktemp -d /tmp/capsule-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
$forge key --name bench --out key.json

seconds() {
  local start=$EPOCHREALTIME
  taskset -c "$cpu" "$@" > /dev/null
  echo "$start $EPOCHREALTIME" | awk '{printf "%.3f\n", $2 - $1}'
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Reader (the first command) and yardstick (the rest, one after the other) in turn; prints the
# medians "reader yardstick ratio".
alternate() {
  local reader=$1; shift
  local yardstick=("$@") pairs=() a b c
  for i in $(seq 0 "$runs"); do
    a=$(seconds sh -c "$reader") b=0
    for c in "${yardstick[@]}"; do b=$(echo "$b $(seconds sh -c "$c")" | awk '{print $1 + $2}'); done
    [ "$i" = 0 ] || pairs+=("$a $b")  # the first pair warms up
  done
  printf '%s\n' "${pairs[@]}" | awk '{print $1}' | median | tr '\n' ' '
  printf '%s\n' "${pairs[@]}" | awk '{print $2}' | median | tr '\n' ' '
  printf '%s\n' "${pairs[@]}" | awk '{printf "%.3f\n", $1 / $2}' | median
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); processor $cpu, $runs pairs"
printf '%-28s %10s %12s %8s %10s\n' case reader_s yardstick_s ratio reader_MiB

for mib in ${sizes[*]}; do
  rm -rf tree out data.xz capsule && mkdir tree
  # Base64 text of random bytes: compressible like real content, never trivially so.
  head -c $((mib * 1048576 * 3 / 4)) /dev/urandom | base64 -w 76 > tree/large
  $forge capsule --tree tree --key key.json --xz --out capsule
  /usr/bin/python3 -c '
import lzma, sys
c = lzma.LZMACompressor(format=lzma.FORMAT_XZ, preset=1)
with open("tree/large", "rb") as i, open("data.xz", "wb") as o:
    while True:
        b = i.read(1 << 20)
        if not b: break
        o.write(c.compress(b))
    o.write(c.flush())'
  row=$(alternate "rm -rf out && '$tool' capsule out key.json" 'xz -T1 -d -c data.xz > out.plain')
  read -r reader_time xz_time ratio <<< "$row"
  rss=$(/usr/bin/time -f %M sh -c "rm -rf out && exec '$tool' capsule out key.json" 2>&1 >/dev/null | tail -1)
  cmp out/large tree/large
  printf '%-28s %10s %12s %8s %10s\n' "large file ${mib} MiB/xz -T1 -d" "$reader_time" "$xz_time" \
    "$ratio" "$((rss / 1024))"
done

rm -rf tree out capsule data.xz out.plain && mkdir tree
/usr/bin/python3 -c '
import os
for d in range(100):
    os.makedirs("tree/d%03d" % d)
    for f in range(100):
        with open("tree/d%03d/f%03d" % (d, f), "wb") as o:
            o.write(os.urandom(512).hex().encode())'
$forge capsule --tree tree --key key.json --out capsule
tar -cf tree.tar tree
cat > kdf.py <<'PY'
import hashlib
for i in range(10000): hashlib.pbkdf2_hmac("sha512", b"%064d" % i, b"bench", 1000, 32)
PY
row=$(alternate "rm -rf out && '$tool' capsule out key.json" \
  'rm -rf x && mkdir x && tar -xf tree.tar -C x' '/usr/bin/python3 kdf.py')
read -r reader_time tools_time ratio <<< "$row"
diff -r tree out
printf '%-28s %10s %12s %8s\n' "10,000 small/tar+PBKDF2" "$reader_time" "$tools_time" "$ratio"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
