#!/usr/bin/env bash
# Checks the layout of the C++ files and the layers of every dependence (LAYERS), builds
# everything and runs every test: the main tree (each test in a process of its own, and whole the
# test programs no sanitizer tree builds), then the test programs marked for the address and
# thread sanitizers, whole, in trees of their own (see cmake/Kelv.cmake, kelv_tests). Installs
# missing system packages first.
#
# As an ordinary user the package step uses sudo (it does nothing when all is installed); tests
# that need root or a private namespace then skip, each naming its reason.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-format.sh
python3 scripts/check-layers.py

jobs="${KELV_JOBS:-$(nproc)}"
# Tests run two to a core: many of them wait on servers, children and the disk, and the waits of
# one overlap the work of another (a tree's tests take a quarter less time on 2 cores than one to a
# core, and no less with three).
test_jobs="${KELV_TEST_JOBS:-$((jobs * 2))}"
export CTEST_OUTPUT_ON_FAILURE=1
source scripts/compiler-cache.sh

trees=(release)
[ "${KELV_SKIP_SANITIZERS:-0}" != "1" ] && trees+=(asan tsan)
# A tree takes about 2-3 GB. When the disk runs short, the tree whose tests already passed makes
# room for the next one (its objects come back from the compiler cache on the next run).
free_gb() { df -Pk . | awk 'NR == 2 { print int($4 / 1048576) }'; }
previous=""
for tree in "${trees[@]}"; do
  echo "== $tree tree: $(free_gb) GB free on disk"
  if [ -n "$previous" ] && [ "$(free_gb)" -lt "${KELV_MIN_FREE_GB:-8}" ]; then
    echo "== making room: removing the finished $previous tree"
    rm -rf "build/$previous"
  fi
  previous=$tree
  start=$SECONDS
  cmake --preset "$tree" >/dev/null
  cmake --build --preset "$tree" -j "$jobs"
  echo "== $tree tree: built in $((SECONDS - start)) s"
  start=$SECONDS
  ctest --preset "$tree" -j "$test_jobs"
  echo "== $tree tree: tested in $((SECONDS - start)) s"
done
