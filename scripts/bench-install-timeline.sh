#!/bin/bash
# The timeline of a whole "PilvexInstaller --quiet" install of a 4-depot build served over HTTPS on
# 127.0.0.1, read from the installer log's timestamps (run by hand, as root, not by CI). For each
# run: each depot's download end and unpack end (seconds after the first "Starting download"
# line; printed as DEPOT download/unpack), the last unpack end minus the last download end, the time from "update ready" to the
# core installer's launch, and the installer's wall time; then the medians over the runs.
#
#   sudo scripts/bench-install-timeline.sh [MIB] [CPUS] [RUNS] [RATE]
# MIB: unpacked size of the build (216), real binaries in 4 depots, records xz-compressed. CPUS:
# the processors the installer runs on (9-12). RUNS: installs (5). RATE: bytes per second of each
# depot's download, paced smoothly by the server, e.g. 12500000 for 100 Mbit/s (0, the default:
# as fast as loopback goes, when the downloads end almost at once and the gap is decode time).
# It needs the release tree's kelvpilvex_installer kelv-demo-core-installer kelv_test_server
# kelv-codesign (see scripts/demo-install.sh, whose set-up this follows); everything it makes lies
# below a new temporary host root, removed at the end (kept with KEEP=1).
set -euo pipefail
shopt -s inherit_errexit

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mib=${1:-216}
cpus=${2:-9-12}
runs=${3:-5}
rate=${4:-0}
build="$here/build/release"
[ "$(id -u)" = 0 ] || { echo "bench-install-timeline.sh: run it as root" >&2; exit 1; }
R="$(mktemp -d /tmp/kelv-timeline-XXXXXX)"
chmod 755 "$R"
server_pid=
finish() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "kept: $R"; else rm -rf "$R"; fi
}
trap finish EXIT
export KELV_HOST_ROOT="$R"
work="$R/bench"
mkdir -p "$work" "$R/etc/kelv/trust" "$R/tmp"
chmod 1777 "$R/tmp"

# A certificate authority: the trust anchor for code signatures and for TLS, a code-signing leaf
# for the installer and its core installer, the server certificate of 127.0.0.1, and a copy of
# the installer signed by the leaf ($installer).
TRUST_NAME=Bench
source "$here/scripts/demo-trust.sh"


# The build: depots D0 to D3 of real binaries; D0 also holds the demo core installer and the
# manifest that runs it.
/usr/bin/python3 "$here/pipeline/benchmarks/depot_road/depot_sources.py" "$work/src" "$mib" 4
cp "$build/frontends/dalvo_installer/osx/demo/kelv-demo-core-installer" "$work/src/D0/"
chmod 755 "$work/src/D0/kelv-demo-core-installer"
sign "$work/src/D0/kelv-demo-core-installer"
cat >"$work/src/D0/manifest.json" <<'EOF'
{"installer": {"installer": {"executable": "{depot}/kelv-demo-core-installer",
                             "arguments": []}}}
EOF
served="$work/served"
channel="$served/pipeline/v2/update/pilvex3/osx/public"
mkdir -p "$channel"
forge="$here/pipeline/tests/fixtures/pipeline_fixture.py"
XZ_OPT=-0 python3 "$forge" build --out "$served" --build-id 200 --version 2.0 \
  --key "$build/encryption_keys/development/pilvex/private.pem" --record-xz \
  --depot D0 "$work/src/D0" --depot D1 "$work/src/D1" --depot D2 "$work/src/D2" \
  --depot D3 "$work/src/D3" --required D0 --required D1 --required D2 --required D3 >/dev/null
mv "$served/details.json" "$channel/details.json"
python3 "$forge" update --out "$channel/update.json" --build-id 200 --version 2.0 >/dev/null
echo "served: $(du -cb "$served"/depots/200/*.xz | tail -1 | cut -f1) bytes"

# With a rate, every download of a depot is paced: a fault for each request of each run, and as
# many again for retries.
python3 -c '
import json, sys
rate, count = int(sys.argv[1]), int(sys.argv[2])
paced = {f"/depots/200/D{n}.xz": [{"pace": rate}] * count for n in range(4)}
print(json.dumps(paced if rate else {}))' "$rate" "$((runs * 2))" >"$work/server-script.json"
"$build/testing/server/kelv_test_server" "$served" "$work/server.pem" "$work/server.key" \
  --script "$work/server-script.json" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
port="$(head -1 "$work/server.out")"
printf '{"pipeline_allowed_hosts": ["https://127.0.0.1:%s", "https://127.0.0.1:%s"]}\n' "$port" \
  "$port" >"$R/etc/kelv/services.json"
chmod 644 "$R/etc/kelv/services.json" "$R/etc/kelv/host.json" "$R/etc/kelv/trust/ca.pem"

# Seconds of a log line's "[YYYY-MM-DD] [HH:MM:SS.mmm]" stamp, for lines matching a pattern: the
# first match or the last one.
stamp() {  # first|last, extended regular expression
  grep -E "$2" "$work/installer.log" | { [ "$1" = first ] && head -1 || tail -1; } |
    sed -E 's/^\[[0-9-]+\] \[([0-9:.]+)\].*/\1/' | awk -F: '{printf "%.3f\n", $1 * 3600 + $2 * 60 + $3}'
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$work/rows"
for run in $(seq "$runs"); do
  rm -rf "$R/Users/Shared/KelvPilvex" "$R/var/log/kelv-core-installer.jsonl" "$work/installer.log"
  start=$EPOCHREALTIME
  (cd / && env -u TMPDIR taskset -c "$cpus" "$installer" --quiet --log "$work/installer.log") \
    >/dev/null 2>&1 || { echo "the install failed; its log:" >&2; tail -30 "$work/installer.log" >&2; exit 1; }
  wall=$(echo "$start $EPOCHREALTIME" | awk '{printf "%.3f", $2 - $1}')
  [ -s "$R/var/log/kelv-core-installer.jsonl" ] || { echo "no core installer was launched" >&2; exit 1; }
  t0=$(stamp first 'Starting download of')
  line="run $run:"
  last_download=0 last_unpack=0
  for d in D0 D1 D2 D3; do
    down=$(stamp first "finished downloading depot '$d'")
    # A depot is marked VERIFIED once unpacked, then PRESENT (state 8).
    unpack=$(stamp first "Setting $d to state VERIFIED|Setting $d from state [0-9]+ to state 8\\.")
    line="$line $d $(echo "$down $t0" | awk '{printf "%.2f", $1 - $2}')/$(echo "$unpack $t0" | awk '{printf "%.2f", $1 - $2}')"
    last_download=$(echo "$last_download $down" | awk '{print ($2 > $1) ? $2 : $1}')
    last_unpack=$(echo "$last_unpack $unpack" | awk '{print ($2 > $1) ? $2 : $1}')
  done
  ready=$(stamp first 'UPDATE_READY or DOWNLOADED')
  launch=$(stamp first 'Launching Updater as sub process')
  gap=$(echo "$last_unpack $last_download" | awk '{printf "%.3f", $1 - $2}')
  to_launch=$(echo "$launch $ready" | awk '{printf "%.3f", $1 - $2}')
  echo "$line  unpack-download $gap s  ready-launch $to_launch s  wall $wall s"
  echo "$gap $to_launch $wall" >>"$work/rows"
done
echo "median of $runs on processors $cpus at $rate bytes/s a depot (0: unpaced)" \
  "(load average $(cut -d' ' -f1-3 /proc/loadavg)):" \
  "last unpack end - last download end $(cut -d' ' -f1 "$work/rows" | median) s," \
  "update ready - core installer launch $(cut -d' ' -f2 "$work/rows" | median) s," \
  "install wall $(cut -d' ' -f3 "$work/rows" | median) s"
