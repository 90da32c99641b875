#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds per target,
# default 20). Each target starts from its seed folder fuzz/corpus/<name> when one exists; new
# inputs it finds go to a scratch folder, so the committed seeds stay as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
dir="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENC_AVC_BUILD_FUZZ=ON \
  -DENC_AVC_BUILD_TESTS=OFF -DENC_AVC_BUILD_BENCH=OFF >/dev/null
shopt -s nullglob
names=()
for src in "$root"/fuzz/*.cpp; do names+=("$(basename "$src" .cpp)"); done
if [ ${#names[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
# Only the fuzz targets: the shared library is not linked with the sanitizer runtime.
cmake --build "$dir" -j "$(nproc)" --target "${names[@]/#/fuzz_}"
for name in "${names[@]}"; do
  t="$dir/fuzz/fuzz_$name"
  scratch="$dir/corpus/$name"
  mkdir -p "$scratch"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
  echo "== fuzz $name (${seconds} s)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$t" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=0 "$scratch" "${seeds[@]}" 2>&1 | tail -n 3
done
