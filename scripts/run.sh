#!/usr/bin/env bash
# Sets up, builds and runs the program's main job: one reading of a shipped sample battery on the
# simulated Voruru, with the checks and the write-back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target cellprobe-cli >/dev/null
exec build/release/tools/cellprobe-cli/cellprobe-cli read --format text \
  --sim "${1:-samples/batteries/healthy-nimh.bin}"
