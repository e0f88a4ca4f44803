#!/usr/bin/env bash
# Times a whole depot download run against `xz -T1 -d` of every xz stream it decodes (run by hand,
# not by CI): 8 depots of real binaries, records xz-compressed and encrypted, served as ".xz" over
# HTTPS on 127.0.0.1; download_updates from UPDATE_AVAILABLE to UPDATE_READY on one core and on
# four, with the process's peak RSS and the latency of status() calls made meanwhile.
#
#   pipeline/benchmarks/depot_road/depot_road_benchmark.sh BUILD_DIR [MIB] [ONE_CORE] [FOUR_CORES] [RUNS]
# BUILD_DIR is the bench tree's folder of this benchmark (cmake --preset bench; target
# depot_road_tool), e.g. build/bench/pipeline/benchmarks/depot_road. MIB: unpacked size (64).
# ONE_CORE / FOUR_CORES: taskset lists (2 and 4-7). RUNS: runs of each, the median is quoted (3).
set -euo pipefail

bin=$(realpath "$1")
mib=${2:-64}
one=${3:-2}
four=${4:-4-7}
runs=${5:-3}
forge="/usr/bin/python3 $(dirname "$(realpath "$0")")/../../tests/fixtures/pipeline_fixture.py"
work=$(mktemp -d /tmp/depot-road-bench-XXXXXX)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"

# Real binaries of 64 KiB to 16 MiB, dealt round-robin into 8 depots until MIB are taken: larger
# builds have more files, not larger ones, so that peak RSS compares across sizes.
mkdir -p src www root/etc/kelv root/var/root root/tmp
/usr/bin/python3 - "$mib" <<'PY'
import os, shutil, sys
limit = int(sys.argv[1]) << 20
taken, n = 0, 0
for top in ("/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib"):
    for folder, _, files in sorted(os.walk(top)):
        for f in sorted(files):
            p = os.path.join(folder, f)
            if taken >= limit: break
            if os.path.islink(p) or not os.path.isfile(p): continue
            s = os.path.getsize(p)
            if s < 65536 or s > (16 << 20) or taken + s > limit: continue
            d = "src/D%d" % (n % 8)
            os.makedirs(d, exist_ok=True)
            shutil.copyfile(p, "%s/%d_%s" % (d, n, f))
            taken += s; n += 1
print("depot sources: %d files, %.1f MiB" % (n, taken / 1048576.0))
PY
$forge key --name bench --out access.json
openssl genrsa -out signing.pem 2048 2>/dev/null
openssl rsa -in signing.pem -pubout -out signing.pub 2>/dev/null
depots=() required=()
for d in src/D*; do depots+=(--depot "$(basename "$d")" "$d"); required+=(--required "$(basename "$d")"); done
$forge build --out www --build-id 1001 --version 1.0 --key signing.pem "${depots[@]}" "${required[@]}" \
  --record-xz --streams --access-key access.json
du -sh www/depots/1001 | sed 's/^/served: /'

# A CA and a server certificate for 127.0.0.1; the host facts trust the CA.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile san.ext 2>/dev/null
printf '{"tls_ca_file": "%s"}\n' "$work/ca.pem" > root/etc/kelv/host.json
"$bin/depot_road_server_bench" www server.pem server.key --idle 1800 --total 3600 > server.out 2>&1 &
server_pid=$!
for _ in $(seq 50); do [ -s server.out ] && break; sleep 0.1; done
port=$(head -1 server.out)
url="https://127.0.0.1:$port"

streams=(www/depots/1001/*.xz www/streams/*.xz)
baseline() { for f in "${streams[@]}"; do xz -T1 -d -c "$f"; done > /dev/null; }
seconds_of() { local s; s=$(date +%s.%N); "$@"; echo "$(date +%s.%N) - $s" | bc; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

run_road() {  # taskset list; prints "seconds rss_kib status_median_us status_p99_us status_max_us"
  rm -rf root/var/root/store root/tmp && mkdir -p root/tmp
  local out
  out=$(KELV_HOST_ROOT="$work/root" /usr/bin/time -f 'rss %M' taskset -c "$1" \
        "$bin/depot_road_tool" www/details.json access.json signing.pub "$url" 2>&1 | grep -E '^(seconds|rss) ')
  echo "$out" | awk '/^seconds/ {s=$2; m=$6; p=$8; x=$10} /^rss/ {r=$2} END {print s, r, m, p, x}'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for cores in "$one" "$four"; do
  base=() road=() rss=() med=() p99=() max=()
  for _ in $(seq "$runs"); do
    base+=("$(seconds_of taskset -c "$one" bash -c "$(declare -p streams); $(declare -f baseline); baseline")")
    read -r s r m p x < <(run_road "$cores")
    road+=("$s") rss+=("$r") med+=("$m") p99+=("$p") max+=("$x")
  done
  b=$(printf '%s\n' "${base[@]}" | median)
  t=$(printf '%s\n' "${road[@]}" | median)
  echo "cores $cores: road ${road[*]} s (median $t); xz -T1 -d ${base[*]} s (median $b);" \
       "ratio $(echo "scale=3; $t / $b" | bc); peak RSS ${rss[*]} KiB;" \
       "status() median ${med[*]} us, p99 ${p99[*]} us, max ${max[*]} us"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
