#!/usr/bin/env bash
# Times the depot road against the same work done by the Unix tools (run by hand, not by CI).
# A build of 4 depots of real binaries, records xz-compressed and encrypted, is served as ".xz"
# over HTTPS on 127.0.0.1. The road: depot_road_tool, download_updates from UPDATE_AVAILABLE to
# UPDATE_READY (download, restore from xz, digest, signature, decrypt, decompress, unpack). The
# tools, four depots at once: curl | xz -d of the served file, openssl dgst -sha256 against the
# depot's mac, openssl dgst -sha256 -verify of its signature (made over the capsule's SHA-256),
# and for each record dd | openssl enc -d -aes-128-ctr (the key stream of the record's AES-GCM) |
# xz -d into the file.
#
#   pipeline/benchmarks/depot_road/depot_road_benchmark.sh BUILD_DIR [SIZES_MIB] [CORES] [RUNS]
# BUILD_DIR is the bench tree's folder of this benchmark (cmake --preset bench; target
# depot_road_tool), e.g. build/bench/pipeline/benchmarks/depot_road. SIZES_MIB: unpacked sizes
# ("64 256 512"). CORES: four processors for taskset ("9-12"); the one-core rows use the first.
# RUNS: pairs timed after one warm-up pair, A B A B (5). Each row prints medians of the whole
# process's wall time, the median of the pairs' ratios road/tools, and the peak resident memory
# of the largest single process (the road's one; the tools' largest of curl, openssl, xz).
set -euo pipefail
shopt -s inherit_errexit

bin=$(realpath "$1")
sizes=${2:-64 256 512}
cores=${3:-9-12}
runs=${4:-5}
here=$(dirname "$(realpath "$0")")
forge="/usr/bin/python3 $here/../../tests/fixtures/pipeline_fixture.py"
sources="/usr/bin/python3 $here/depot_sources.py"
work=$(mktemp -d /tmp/depot-road-bench-XXXXXX)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"

$forge key --name bench --out access.json
openssl genrsa -out signing.pem 2048 2>/dev/null
openssl rsa -in signing.pem -pubout -out signing.pub 2>/dev/null
# A CA and a server certificate for 127.0.0.1; the host facts trust the CA.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile san.ext 2>/dev/null
mkdir -p www root/etc/kelv root/tmp
printf '{"tls_ca_file": "%s"}\n' "$work/ca.pem" > root/etc/kelv/host.json
"$bin/depot_road_server_bench" www server.pem server.key --idle 3600 --total 7200 > server.out 2>&1 &
server_pid=$!
for _ in $(seq 50); do [ -s server.out ] && break; sleep 0.1; done
url="https://127.0.0.1:$(head -1 server.out)"

make_build() {
  rm -rf src www/* plan && mkdir -p src plan
  $sources src "$1" 4 > /dev/null
  # The served ".xz" of a capsule of xz records barely shrinks: preset 0 makes it quickly.
  XZ_OPT=-0 $forge build --out www --build-id 1001 --version 1.0 --key signing.pem \
    --depot D0 src/D0 --depot D1 src/D1 --depot D2 src/D2 --depot D3 src/D3 \
    --required D0 --required D1 --required D2 --required D3 --record-xz --access-key access.json
  # The tools' plan, made from the capsule: per depot its mac, its signature, and per record
  # "offset length counter name", the counter being the first AES-CTR block of the record's GCM.
  /usr/bin/python3 - <<'PY'
import base64, hashlib, json, lzma, struct
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = json.load(open("access.json"))
aes = base64.b64decode(key["key"])
open("plan/key", "w").write(aes.hex())
def counter(text):
    iv = hashlib.pbkdf2_hmac("sha512", text.encode(), key["name"].encode(), 1000, 32)
    stream = Cipher(algorithms.AES(aes), modes.GCM(iv)).encryptor().update(bytes(16))
    return Cipher(algorithms.AES(aes), modes.ECB()).decryptor().update(stream).hex()
for depot in json.load(open("www/details.json"))["depots"]:
    name = depot["name"]
    data = open("www" + depot["url"], "rb").read()
    open("plan/%s.mac" % name, "w").write(depot["mac"])
    open("plan/%s.sig" % name, "wb").write(bytes.fromhex(depot["signatures"]["signatures"][0]["signature"]))
    records, at = [], 4
    while at < len(data):
        n = struct.unpack_from("<I", data, at)[0]
        records.append((at + 4, n)); at += 4 + n
    header_sha = json.loads(data[records[0][0]:records[0][0] + records[0][1]])["header-sha"]
    (o, n) = records[1]
    c = Cipher(algorithms.AES(aes), modes.GCM(hashlib.pbkdf2_hmac(
        "sha512", header_sha.encode(), key["name"].encode(), 1000, 32))).decryptor()
    files = json.loads(lzma.decompress(c.update(data[o:o + n])))["files"]
    with open("plan/%s.records" % name, "w") as out:
        out.write("%d %d %s .header\n" % (o, n, counter(header_sha)))
        for (o, n), f in zip(records[2:], files):
            out.write("%d %d %s %s\n" % (o, n, counter(f["sha"]), f["name"]))
PY
}

# The tools' road for one depot; all four run at once.
cat > tools_depot.sh <<'SH'
set -euo pipefail
d=$1 url=$2 key=$(cat plan/key)
curl -sS --cacert ca.pem "$url/depots/1001/$d.xz" | xz -d > "dl/$d"
[ "$(openssl dgst -sha256 -r "dl/$d" | cut -d' ' -f1)" = "$(cat "plan/$d.mac")" ]
# The signature is made over the capsule's SHA-256, as the build signs it.
openssl dgst -sha256 -binary "dl/$d" |
  openssl dgst -sha256 -verify signing.pub -signature "plan/$d.sig" > /dev/null
mkdir -p "out/$d"
while read -r offset length counter name; do
  dd if="dl/$d" iflag=skip_bytes,count_bytes skip="$offset" count="$length" bs=1M status=none |
    openssl enc -d -aes-128-ctr -K "$key" -iv "$counter" | xz -d > "out/$d/$name"
done < "plan/$d.records"
SH
cat > tools_road.sh <<'SH'
pids=()
for d in D0 D1 D2 D3; do bash tools_depot.sh "$d" "$1" & pids+=($!); done
for p in "${pids[@]}"; do wait "$p" || exit 1; done
SH

timed() {  # cpus, command...: prints "wall_seconds peak_kib", fails when the command does
  local start=$EPOCHREALTIME
  /usr/bin/time -f %M -o time.out taskset -c "$@" > /dev/null 2> run.err || {
    cat run.err >&2; return 1; }
  echo "$start $EPOCHREALTIME $(cat time.out)" | awk '{printf "%.3f %d\n", $2 - $1, $3}'
}
road() {
  rm -rf root/var && mkdir -p root/var/root
  KELV_HOST_ROOT="$work/root" timed "$1" "$bin/depot_road_tool" www/details.json access.json \
    signing.pub "$url"
}
tools() { rm -rf dl out && mkdir dl out && timed "$1" bash tools_road.sh "$url"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %-6s %10s %10s %8s %10s %10s\n' build cores road_s tools_s ratio road_MiB tools_MiB
for mib in $sizes; do
  make_build "$mib"
  tools "$cores" > /dev/null
  for d in D0 D1 D2 D3; do diff -r "src/$d" "out/$d" --exclude=.header; done
  for c in "$cores" "${cores%%[-,]*}"; do
    road "$c" > /dev/null; tools "$c" > /dev/null  # warm-up pair
    : > pairs
    for _ in $(seq "$runs"); do a=$(road "$c"); b=$(tools "$c"); echo "$a $b" >> pairs; done
    printf '%-9s %-6s %10.2f %10.2f %8.3f %10.0f %10.0f\n' "${mib}MiB" "$c" \
      "$(cut -d' ' -f1 pairs | median)" "$(cut -d' ' -f3 pairs | median)" \
      "$(awk '{print $1 / $3}' pairs | median)" \
      "$(cut -d' ' -f2 pairs | median | awk '{print $1 / 1024}')" \
      "$(cut -d' ' -f4 pairs | median | awk '{print $1 / 1024}')"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
