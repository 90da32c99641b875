#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plain, once under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threading tests under ThreadSanitizer, and a
# bounded run of every fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

need_pkgs=()
command -v ffmpeg >/dev/null 2>&1 || need_pkgs+=(ffmpeg)
command -v cmake >/dev/null 2>&1 || need_pkgs+=(cmake)
[ -d /usr/lib/x86_64-linux-gnu/cmake/GTest ] || [ -d /usr/lib/cmake/GTest ] || need_pkgs+=(libgtest-dev)
[ -d /usr/lib/x86_64-linux-gnu/cmake/benchmark ] || need_pkgs+=(libbenchmark-dev)
# The pass-through tests make their input streams with x264 (through ffmpeg or the program).
command -v x264 >/dev/null 2>&1 || need_pkgs+=(x264)
# The fuzz targets are built with clang and its libFuzzer runtime.
command -v clang++ >/dev/null 2>&1 || need_pkgs+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need_pkgs+=(libclang-rt-14-dev)
if [ ${#need_pkgs[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need_pkgs[*]} (run as root to install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_pkgs[@]}"
fi

build_and_test() {
  local dir=$1 sanitize=$2 label=$3
  cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DENC_AVC_SANITIZE="$sanitize" -DENC_AVC_BUILD_BENCH=$([ -z "$sanitize" ] && echo ON || echo OFF) >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
  local args=(--test-dir "$root/$dir" --output-on-failure -j "$jobs")
  [ -n "$label" ] && args+=(-L "$label")
  ctest "${args[@]}"
}

echo "== plain build"
build_and_test build "" ""
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan "address,undefined" ""
echo "== ThreadSanitizer (threading tests)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build_and_test build-tsan "thread" "threading"
echo "== libFuzzer targets (bounded runs)"
bash "$root/scripts/fuzz.sh" 20
