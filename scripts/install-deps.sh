#!/usr/bin/env bash
# Installs every Debian package the project needs. Quiet and fast when all is there;
# safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git lld
  clang-14 libclang-rt-14-dev clang-format-14
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 util-linux procps time
  # libraries
  libspdlog-dev libfmt-dev nlohmann-json3-dev libboost-dev libboost-filesystem-dev
  libboost-system-dev libboost-date-time-dev libboost-regex-dev
  libssl-dev zlib1g-dev liblzma-dev libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev duktape-dev libsqlite3-dev libasio-dev libwebsocketpp-dev
  # tools the tests use to make and check fixtures
  openssl zip unzip xz-utils xdelta3 xxd file sqlite3
  # the pipeline fixture tool's capsule commands
  python3-cryptography
  # the router proxy tests' websocket peer
  python3-websockets
  # window toolkit: text measurement, and the faces the tests measure
  libfreetype-dev fonts-dejavu-core
  # the bundle's faces (light) and the window pictures (headless browser)
  fonts-dejavu-extra chromium-headless-shell
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
