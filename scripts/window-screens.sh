#!/bin/bash
# Every screen of the installer window, as the application lays it out: welcome, initialising,
# downloading, downloaded, installed, older application, the three errors (connection, internet,
# generic) and authorisation declined. Builds `kelv-screens`, which prints each screen as a text
# snapshot and writes its HTML page; then scripts/render-screens turns each page into a PNG of the
# window's size (chromium-headless-shell, as nobody when run as root) and scripts/check-screens
# decodes every PNG and checks the main button's pixels (#814EFA) and the corners (#FBFBFB).
#
#   bash scripts/window-screens.sh [output folder]      (default: build/screens)
#
# Runs as any user; installs missing system packages first (scripts/install-deps.sh).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(realpath -m "${1:-$here/build/screens}")"
cd "$here"
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kelv-screens >/dev/null

rm -rf "$out"
mkdir -p "$out"
"$here/build/release/frontends/dalvo_installer/osx/screens/kelv-screens.app/Contents/MacOS/kelv-screens" \
  --set main "$out"
echo "--- pictures:"
scripts/render-screens "$out"/*.html
echo "--- checks:"
scripts/check-screens "$out"
