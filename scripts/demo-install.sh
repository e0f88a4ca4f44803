#!/bin/bash
# The installer's main job, end to end on this machine: builds what it needs, makes a signed
# build of the suite whose core installer is the demo program, serves it over HTTPS from
# 127.0.0.1, runs "PilvexInstaller --quiet" against it under a temporary host root R, and shows
# the download status lines, the core installer's arguments, the "Install Complete" notification
# and the exit status. Then it changes one byte of the served core-installer capsule and runs
# again: nothing is launched and the run fails, with its reason. Then a build whose core installer
# is a script, and last an update that asks delta forms: build 200, made current by its core
# installer, then its successor 201, whose depots come as deltas against 200's capsules.
#
#   sudo scripts/demo-install.sh            (root is needed: the installer runs as root)
#
# It needs the fixture forge's `build` command (pipeline/tests/fixtures/pipeline_fixture.py) and
# the pipeline's depot download; without the command it stops at the forge step with its usage.
#
# With "--window" the installer runs with its window instead, on the same served build, which then
# holds 50,000,000 more incompressible bytes that the server trickles: a driver script of root's
# records every screen and clicks Install, the download runs to the core installer; then each
# screen of "--test <name>", a run whose update document is missing (the error screen) and a run
# as nobody, who is refused the administrator rights (the declined screen). Every screen is printed
# as text and rendered to a PNG (scripts/render-screens), and each picture is checked
# (scripts/check-screens). The pictures stay in OUT (default build/window-run).
#
#   sudo scripts/demo-install.sh --window [OUT]
#
# Everything it makes lies below R (a new folder from mktemp) and the build tree; R is removed at
# the end unless KEEP=1. The installer's log of each run and the core installer's record are kept
# in build/demo-install. Installs missing system packages first (scripts/install-deps.sh).
#
# The build shows its progress and uses the compiler cache of scripts/test.sh
# (scripts/compiler-cache.sh); KELV_JOBS sets its parallel jobs (default: every processor). Run by
# an ordinary user, the script builds as that user, so the build tree and the cache stay theirs,
# and only then re-runs itself through sudo.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
window=0
if [ "${1:-}" = "--window" ]; then
  window=1
  out="$(realpath -m "${2:-$here/build/window-run}")"
fi
export KELV_DEMO_START="${KELV_DEMO_START:-$(date +%s)}"
build="$here/build/release"
logs="$here/build/demo-install"
cd "$here"

build_tools() {
  bash scripts/install-deps.sh
  source scripts/compiler-cache.sh
  local jobs="${KELV_JOBS:-$(nproc)}" start=$SECONDS
  echo "=== building the installer and the demo's tools with $jobs jobs (a fresh clone builds for"
  echo "    a long while; later builds take their objects from the compiler cache $CCACHE_DIR)"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs" --target kelvpilvex_installer \
    kelv-demo-core-installer kelv-demo-promoting-core-installer kelv_test_server kelv-codesign \
    kelv-notify-watch
  echo "=== built in $((SECONDS - start)) s"
}

if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "demo-install.sh: the installer runs as root; run this script as root." >&2
    exit 1
  fi
  build_tools
  export KELV_DEMO_BUILT=1
  exec sudo -E "$0" "$@"
fi
[ "${KELV_DEMO_BUILT:-0}" = 1 ] || build_tools
rm -rf "$logs"
mkdir -p "$logs"
# What a run leaves for the user who started it through sudo stays theirs.
give_back() { [ -z "${SUDO_UID:-}" ] || chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$@"; }

R="$(mktemp -d /tmp/kelv-demo-XXXXXX)"
chmod 755 "$R"
pids=()
finish() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for kept in window.log window.out; do
    [ ! -e "${work:-/nonexistent}/$kept" ] || cp -r "$work/$kept" "$logs/"
  done
  if [ "${KEEP:-0}" = 1 ]; then echo "kept: $R"; else rm -rf "$R"; fi
  give_back "$logs"
  echo "=== summary: exit status $status after $(($(date +%s) - KELV_DEMO_START)) s"
  echo "    logs of each run: $logs"
  if [ "$window" = 1 ]; then
    [ ! -d "$out" ] || give_back "$out"
    echo "    pictures of every screen: $out"
  fi
  echo "    the installer built: $build/frontends/dalvo_installer/osx/src/PilvexInstaller.app"
  echo "    (run it with --help for its options)"
}
trap finish EXIT
export KELV_HOST_ROOT="$R"
work="$R/demo"
mkdir -p "$work" "$R/etc/kelv/trust" "$R/tmp"
chmod 1777 "$R/tmp"

# A certificate authority: the trust anchor for code signatures and for TLS, a code-signing leaf
# for the installer and its core installer, the server certificate of 127.0.0.1, and a copy of
# the installer signed by the leaf ($installer).
TRUST_NAME=Demo
source "$here/scripts/demo-trust.sh"


# The build: one depot "core" whose manifest runs the demo core installer, signed by the same
# signer, packed and signed with the development pipeline key; the update document offers it.
tree="$work/core"
mkdir -p "$tree"
cp "$build/frontends/dalvo_installer/osx/demo/kelv-demo-core-installer" "$tree/"
chmod 755 "$tree/kelv-demo-core-installer"
sign "$tree/kelv-demo-core-installer"
# The window's download screen changes only every 50,000,000 bytes.
[ "$window" = 1 ] && head -c 50000000 /dev/urandom >"$tree/payload"
# Only the executable's path takes placeholders; the arguments reach the core installer as written,
# before the installer's own switches.
cat >"$tree/manifest.json" <<'EOF'
{"installer": {"installer": {"executable": "{depot}/kelv-demo-core-installer",
                             "arguments": []}}}
EOF
served="$work/served"
channel="$served/pipeline/v2/update/pilvex3/osx/public"
mkdir -p "$channel"
forge="pipeline/tests/fixtures/pipeline_fixture.py"
XZ_OPT=-0 python3 "$forge" build --out "$served" --build-id 200 --version 2.0 \
  --key "$build/encryption_keys/development/pilvex/private.pem" --depot core "$tree" \
  --required core >/dev/null
mv "$served/details.json" "$channel/details.json"
python3 "$forge" update --out "$channel/update.json" --build-id 200 --version 2.0 >/dev/null

# The update server, and the service table that points the suite at it.
# The window's run gets the depot slowly enough to watch: 16,000,000 bytes a second.
if [ "$window" = 1 ]; then
  echo '{"/depots/200/core.xz": [{"trickle": 16000000}]}' >"$work/server-script.json"
else
  echo '{}' >"$work/server-script.json"
fi
"$build/testing/server/kelv_test_server" "$served" "$work/server.pem" "$work/server.key" \
  --script "$work/server-script.json" --log "$work/requests.jsonl" >"$work/server.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
port="$(head -1 "$work/server.out")"
printf '{"pipeline_allowed_hosts": ["https://127.0.0.1:%s", "https://127.0.0.1:%s"]}\n' \
  "$port" "$port" >"$R/etc/kelv/services.json"
chmod 644 "$R/etc/kelv/services.json" "$R/etc/kelv/host.json" "$R/etc/kelv/trust/ca.pem"

# Watches "Install Complete", then runs the installer; prints what happened.
run() {
  rm -f "$R/var/log/kelv-core-installer.jsonl" "$work/installer.log" "$work/watch.out"
  "$build/compat/foundation/kelv-notify-watch" "Install Complete" >"$work/watch.out" &
  local watcher=$!
  pids+=("$watcher")
  for _ in $(seq 100); do
    ls "$R/var/run/kelv-notify/$watcher-"* >/dev/null 2>&1 && break
    sleep 0.05
  done
  local status=0 name="$1"
  (cd / && env -u TMPDIR "$installer" --quiet --log "$work/installer.log") >/dev/null 2>&1 ||
    status=$?
  cp -r "$work/installer.log" "$logs/$name.log" 2>/dev/null || true
  cp "$R/var/log/kelv-core-installer.jsonl" "$logs/$name-core-installer.jsonl" 2>/dev/null || true
  sleep 0.3
  kill "$watcher" 2>/dev/null || true
  echo "--- download status:"
  grep -o 'Download status:.*' "$work/installer.log" || true
  echo "--- core installer arguments:"
  cat "$R/var/log/kelv-core-installer.jsonl" 2>/dev/null || echo "(not launched)"
  echo "--- Install Complete:"
  cat "$work/watch.out"
  [ -s "$work/watch.out" ] || echo "(none)"
  echo "--- exit status: $status"
  return "$status"
}

if [ "$window" = 1 ]; then
  source "$here/scripts/demo-window.sh"
  exit 0
fi

echo "=== quiet install"
run quiet

echo "=== quiet install with one byte changed in the served core-installer capsule"
rm -rf "$R/Users/Shared/KelvPilvex"
capsule="$served/depots/200/core"
# X, or Y where the byte is X already.
[ "$(od -An -tx1 -j200 -N1 "$capsule")" = " 58" ] && changed=Y || changed=X
printf '%s' "$changed" | dd of="$capsule" bs=1 seek=200 conv=notrunc 2>/dev/null
[ -f "$capsule.xz" ] && xz -c -T1 "$capsule" >"$capsule.xz"
if run changed-capsule; then
  echo "demo-install.sh: the changed capsule was accepted" >&2
  exit 1
fi
echo "--- reason:"
grep -E 'Update error with code|failed verification|Installer not found' "$work/installer.log" || true
# The core installer in its second form: a "#!/bin/sh" script, signed like the program. The
# installer runs it through the descriptor it checked, so the shell reads the checked bytes; the
# script records its arguments itself, in the program's file.
echo "=== quiet install whose core installer is a script"
rm -rf "$R/Users/Shared/KelvPilvex" "$tree"
mkdir -p "$tree"
cat >"$tree/kelv-demo-core-installer" <<'SCRIPT'
#!/bin/sh
# The demo core installer as a script: one JSON line with its arguments, then exit 0.
mkdir -p "$KELV_HOST_ROOT/var/log"
args=""
for arg in "$0" "$@"; do args="$args${args:+, }\"$arg\""; done
printf '{"argv": [%s], "form": "script", "uid": %s, "pid": %s}\n' "$args" "$(id -u)" "$$" \
  >>"$KELV_HOST_ROOT/var/log/kelv-core-installer.jsonl"
SCRIPT
chmod 755 "$tree/kelv-demo-core-installer"
sign "$tree/kelv-demo-core-installer"
printf '%s\n' '{"installer": {"installer": {"executable": "{depot}/kelv-demo-core-installer",' \
  '                             "arguments": ["--depot", "{depot}"]}}}' >"$tree/manifest.json"
rm -rf "$served/depots"
XZ_OPT=-0 python3 "$forge" build --out "$served" --build-id 200 --version 2.0 \
  --key "$build/encryption_keys/development/pilvex/private.pem" --depot core "$tree" \
  --required core >/dev/null
mv "$served/details.json" "$channel/details.json"
run script

# An update that asks delta forms. The pipeline asks a depot's delta form (the capsule as an
# `xdelta3` patch of the installed one) only when its delta switch is on and the depot's record in
# the build marked CURRENT names a capsule that the depot cache holds; otherwise it asks the ".xz"
# (with the switch on and nothing current, "No previous depot found for core" in the log). The
# demo core installer above promotes nothing, so after its installs nothing is current. The
# suite's core installer makes the downloaded build current in its install road (promote_build on
# the pipeline over the installer's storage); the promoting demo core installer does that one step
# with the real pipeline code, and the promotion writes the features cache from the build's
# feature configuration (its "features_config" depot), which turns the delta switch xdelta_enabled
# on for the installer's next run. Build 201 is then served with the forge's delta forms of each
# depot against build 200's capsule (`xdelta3 -e -D -R -s`).
echo "=== quiet install of build 200 whose core installer makes it the current build"
store="$R/Users/Shared/KelvPilvex"
rm -rf "$store" "$tree" "$served/depots"
mkdir -p "$tree" "$work/features"
cp "$build/frontends/dalvo_installer/osx/demo/kelv-demo-promoting-core-installer" "$tree/"
strip "$tree/kelv-demo-promoting-core-installer"  # a smaller capsule; the checks are the same
sign "$tree/kelv-demo-promoting-core-installer"
printf '%s\n' '{"installer": {"installer": {' \
  '  "executable": "{depot}/kelv-demo-promoting-core-installer", "arguments": []}}}' \
  >"$tree/manifest.json"
echo '{"configurations": [{"name": "delta", "actions": {"addFeatureFlags": ["xdelta_enabled"]}}]}' \
  >"$work/features/features.json"
forge_build() {  # build id, version, forge options
  XZ_OPT=-0 python3 "$forge" build --out "$served" --build-id "$1" --version "$2" \
    --key "$build/encryption_keys/development/pilvex/private.pem" --depot core "$tree" \
    --depot features_config "$work/features" --required core "${@:3}" >/dev/null
  mv "$served/details.json" "$channel/details.json"
  python3 "$forge" update --out "$channel/update.json" --build-id "$1" --version "$2" >/dev/null
}
forge_build 200 2.0
run promoting
# The suite's core installer also installs the suite's application; the installer counts the
# suite as installed, and keeps the updater storage with its current build, only while that
# application is there (otherwise it starts afresh and clears the storage). The demo core
# installer installs no application: an empty bundle stands in for it.
mkdir -p "$R/Applications/kelvpilvex.app"
current="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["buildId"])' \
  "$store/current.json")"
echo "--- current build: $current"
echo "--- features cache: $(tr -d ' \n' <"$store/features_cache.json")"

echo "=== quiet update to build 201, served with delta forms against build 200"
mkdir -p "$work/old"
cp "$channel/details.json" "$work/old/"
cp -r "$served/depots" "$work/old/"
# Both depots change (an unchanged one would be a cache hit, asked in no form).
echo "build 201" >"$tree/notes.txt"
sed -i 's/"delta"/"delta updates"/' "$work/features/features.json"
forge_build 201 2.1 --previous "$work/old"
run delta
echo "--- the server's request log, the capsules of build 201:"
python3 - "$work/requests.jsonl" <<'PY'
import json, sys
asked = [json.loads(line) for line in open(sys.argv[1])]
asked = [r for r in asked if r["target"].startswith("/depots/201/")]
for r in asked:
    print("%s %s: status %d, %d bytes" % (r["method"], r["target"], r["status"], r["bytes"]))
names = sorted(r["target"].split("/")[-1].split(".")[0] for r in asked)
if names != ["core", "features_config"] or any(".delta-" not in r["target"] for r in asked):
    sys.exit("demo-install.sh: not one delta form for each depot")
PY
# A capsule's mac is its SHA-256; the depot cache keeps the patched capsule under it.
cmp "$served/depots/201/core" "$store/cache/$(sha256sum "$served/depots/201/core" | cut -c1-64)"
echo "--- the patched core capsule equals build 201's full capsule"
diff -r "$tree" "$store/depots/201/core"
echo "--- the core folder handed to the core installer equals build 201's core"

echo "=== done"
