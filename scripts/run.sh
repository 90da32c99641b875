#!/usr/bin/env bash
# Builds the library and the command-line host, makes a moving test clip with the host's own
# generator and encodes it into an H.264 stream. Extra arguments go to the encode command
# (for example: bash scripts/run.sh --rc cqp --qp 24, or --speed 15).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/sample"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target enc_avc enc_avc_cli
mkdir -p "$out"
cli="$root/build/tools/enc_avc_cli"
"$cli" clip "$out/clip.y4m" --size 640x360 --frames 100 --fps 25
"$cli" encode -i "$out/clip.y4m" -o "$out/clip.264" "$@"
