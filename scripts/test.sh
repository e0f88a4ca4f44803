#!/usr/bin/env bash
# Builds everything and runs every test: the main tree, then the tests marked for the address and
# thread sanitizers in trees of their own. Installs missing system packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="${KELV_JOBS:-$(nproc)}"
export CTEST_OUTPUT_ON_FAILURE=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

if [ "${KELV_SKIP_SANITIZERS:-0}" != "1" ]; then
  for san in asan tsan; do
    cmake --preset "$san" >/dev/null
    cmake --build --preset "$san" -j "$jobs"
    ctest --preset "$san" -j "$jobs"
  done
fi
