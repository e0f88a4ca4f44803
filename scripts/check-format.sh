#!/usr/bin/env bash
# Fails, listing the files, when a tracked C++ file differs from .clang-format's layout.
# `clang-format-14 -i <file>` puts a file right.
set -euo pipefail
cd "$(dirname "$0")/.."

report="$(mktemp)"
trap 'rm -f "$report"' EXIT
if ! git ls-files -z '*.h' '*.hpp' '*.cpp' '*.cc' |
    xargs -0 -r -P "$(nproc)" -n 50 clang-format-14 --dry-run --Werror >"$report" 2>&1; then
  grep -oE '^[^ :]+\.(h|hpp|cpp|cc):[0-9]+' "$report" | cut -d: -f1 | sort -u |
    sed 's/^/not formatted: /' >&2
  echo "Format check failed: run clang-format-14 -i on the files above." >&2
  exit 1
fi
