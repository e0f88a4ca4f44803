#!/usr/bin/env bash
# Times the capsule reader against the tools it is measured by (run by hand, not by CI):
#   1. one large file in an encrypted xz capsule against `xz -T1 -d` of the same xz data, with
#      the reader's peak RSS, at 100 MiB and 1 GiB;
#   2. 10,000 small encrypted files against `tar -xf` of the tree plus 10,000 PBKDF2 derivations
#      (what the records' initialisation vectors cost).
#
#   pipeline/benchmarks/capsule/capsule_benchmark.sh TOOL [SIZES_MIB...]
# TOOL is the built capsule_unpack_tool (cmake --preset bench; target capsule_unpack_tool).
set -euo pipefail

tool=$(realpath "$1"); shift
sizes=("${@:-100 1024}")
forge="/usr/bin/python3 $(dirname "$(realpath "$0")")/../../tests/fixtures/pipeline_fixture.py"
work=$(mktemp -d /tmp/capsule-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
$forge key --name bench --out key.json

seconds() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }
best_of_3() { local best=; for _ in 1 2 3; do t=$(seconds "$@"); best=$(echo "${best:-$t} $t" | awk '{print ($1<$2)?$1:$2}'); done; echo "$best"; }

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
  xz_time=$(best_of_3 sh -c 'xz -T1 -d -c data.xz > out.plain')
  reader_time=$(best_of_3 sh -c "rm -rf out && '$tool' capsule out key.json")
  rss=$(/usr/bin/time -f %M sh -c "rm -rf out && exec '$tool' capsule out key.json" 2>&1 >/dev/null | tail -1)
  cmp out/large tree/large
  echo "large file ${mib} MiB: xz -T1 -d ${xz_time}s, reader ${reader_time}s, ratio $(echo "$reader_time $xz_time" | awk '{printf "%.2f", $1/$2}'), peak RSS $((rss / 1024)) MiB"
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
tar_time=$(best_of_3 sh -c 'rm -rf x && mkdir x && tar -xf tree.tar -C x')
kdf_time=$(best_of_3 /usr/bin/python3 -c '
import hashlib
for i in range(10000): hashlib.pbkdf2_hmac("sha512", b"%064d" % i, b"bench", 1000, 32)')
reader_time=$(best_of_3 sh -c "rm -rf out && '$tool' capsule out key.json")
diff -r tree out
echo "10,000 small files: tar -xf ${tar_time}s + PBKDF2 ${kdf_time}s, reader ${reader_time}s, ratio $(echo "$reader_time $tar_time $kdf_time" | awk '{printf "%.2f", $1/($2+$3)}')"
