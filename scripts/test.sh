#!/usr/bin/env bash
# Sets up and runs every test: a normal build with warnings as errors, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then each fuzz target for a bounded time.
# FUZZ_SECONDS (default 30) is the time per fuzz target; 0 skips fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

fuzz_seconds=${FUZZ_SECONDS:-30}
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== Build and test (release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCELLPROBE_WERROR=ON >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs"

echo "== Build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCELLPROBE_WERROR=ON \
  -DCELLPROBE_SANITIZE=ON -DCELLPROBE_BENCHMARKS=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs"

if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== Fuzz (${fuzz_seconds}s per target)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCELLPROBE_FUZZ=ON -DCELLPROBE_BENCHMARKS=OFF >/dev/null
  cmake --build build/fuzz -j "$jobs"
  while read -r fuzzer; do
    [ -n "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=$(find . -path ./build -prune -o -type d -path "*/fuzz/seeds/$name" -print | head -n 1)
    echo "-- $name"
    "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix=build/fuzz/ \
      "$corpus" ${seeds:+"$seeds"} \
      >"build/fuzz/$name.log" 2>&1 || { tail -n 40 "build/fuzz/$name.log"; exit 1; }
    grep -E '^Done|^#[0-9]+.*DONE' "build/fuzz/$name.log" | tail -n 1 || true
  done < build/fuzz/fuzzers.txt
fi
echo "All tests passed."
