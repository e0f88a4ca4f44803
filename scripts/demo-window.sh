# The window part of scripts/demo-install.sh (sourced by it with --window, as root, once the build
# is served): runs the installer with its window under driver scripts, prints every screen it
# showed and turns each into a checked PNG in $out.
#
# Each run follows the driver script of its real uid, <R>/etc/kelv/ui-driver/<uid>.script, which
# must be owned by root; the scripts record a numbered snapshot and page per changed screen.

driver() {  # uid, script text
  mkdir -p "$R/etc/kelv/ui-driver"
  printf '%s' "$2" >"$R/etc/kelv/ui-driver/$1.script"
  chmod 644 "$R/etc/kelv/ui-driver/$1.script"
}

# Runs the installer (arguments after the first) as user $1 from "/" without TMPDIR; a run that
# does not end within ten minutes is stopped. Prints its exit status.
window_run() {
  local user=$1
  shift
  local status=0
  local as=()
  [ "$user" = 0 ] || as=(setpriv --reuid="$user" --regid="$user" --clear-groups)
  (cd / && env -u TMPDIR timeout 600 "${as[@]}" "$installer" "$@") >>"$work/window.out" 2>&1 ||
    status=$?
  echo "--- exit status: $status"
}

# Copies the recorded screens of folder $1 (numbered snapshots and pages) to $out as "$2-NN":
# each snapshot whose header or description differs, numbers aside, from the one before; with
# "last", only the final one.
keep_screens() {
  python3 - "$R$1" "$out" "$2" "${3:-}" <<'PY'
import os, re, shutil, sys
folder, out, prefix, which = sys.argv[1:5]
def shown(text, outlet):
    line = re.search(r"^ +\S+ %s .*$" % outlet, text, re.M)
    if not line or " hidden=1" in line.group(0):
        return ""
    value = re.search(r' text="([^"]*)"', line.group(0))
    return value.group(1) if value else ""
# The screens: snapshots with a page (a window was shown) whose header is set.
screens = []
for name in sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".txt")):
    with open(os.path.join(folder, name + ".txt"), encoding="utf-8") as f:
        text = f.read()
    header = shown(text, "headerText")
    if header and os.path.exists(os.path.join(folder, name + ".html")):
        screens.append((name, text, header))
if which == "last":
    screens = screens[-1:]
if not screens:
    print("(no screen recorded in %s)" % folder)
    sys.exit(1)
kept, last_key, percentages = 0, None, {}
for name, text, header in screens:
    found = re.match(r"(.*) - (\d+)%$", header)
    if found:
        percentages.setdefault(found.group(1), []).append(int(found.group(2)))
    key = re.sub(r"[0-9][0-9.,]*", "#", header + "\n" + shown(text, "descriptionField"))
    if key == last_key:
        continue
    last_key = key
    kept += 1
    target = os.path.join(out, "%s-%02d" % (prefix, kept))
    shutil.copy(os.path.join(folder, name + ".txt"), target + ".txt")
    shutil.copy(os.path.join(folder, name + ".html"), target + ".html")
    print("== %s: %s ==" % (os.path.basename(target), header))
    print(text)
for what, seen in percentages.items():
    print("--- %s: %s" % (what, " ".join("%d%%" % p for p in seen)))
PY
}

failed=0
rm -rf "$out"
mkdir -p "$out"
chmod 755 "$R/var" 2>/dev/null || true
: >"$work/window.out"
wait_welcome="wait 120000 mainView/button Install"

echo "=== window install: welcome, click Install, the download, the core installer"
driver 0 "record /var/demo/live
$wait_welcome
click mainView/button
"
window_run 0 --log "$work/window.log"
keep_screens /var/demo/live live || failed=1
echo "--- core installer arguments:"
cat "$R/var/log/kelv-core-installer.jsonl" 2>/dev/null || echo "(not launched)"

echo "=== window screens of --test <name>"
for name in welcome initializing downloading installing installed legacy connectionerror \
  interneterrror; do
  driver 0 "record /var/demo/test-$name
wait 120000 mainView/headerText
wait 500
close mainView
"
  window_run 0 --test "$name" >/dev/null
  keep_screens "/var/demo/test-$name" "test-$name" last || failed=1
done

echo "=== window install without an update document: the error screen"
mv "$channel/update.json" "$work/update.json.away"
driver 0 "record /var/demo/error
$wait_welcome
click mainView/button
wait 120000 mainView/button Try
close mainView
"
window_run 0
keep_screens /var/demo/error error last || failed=1
mv "$work/update.json.away" "$channel/update.json"

echo "=== window run as nobody, refused the administrator rights: the declined screen"
mkdir -p "$R/var/demo/nobody"
chown 65534:65534 "$R/var/demo/nobody"
driver 65534 "record /var/demo/nobody
wait 120000 mainView/button Try
close mainView
"
window_run 65534
keep_screens /var/demo/nobody nobody last || failed=1

echo "=== pictures ($out)"
scripts/render-screens "$out"/*.html || failed=1
echo "--- checks:"
scripts/check-screens "$out" || failed=1
if [ "$failed" != 0 ]; then
  echo "demo-install.sh --window: a screen is missing or its picture failed its check" >&2
  exit 1
fi
echo "=== done"
