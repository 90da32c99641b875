#!/usr/bin/env bash
# Builds the library and the command-line host, then runs the host's main job on a sample it
# makes itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target enc_avc enc_avc_cli
"$root/build/tools/enc_avc_cli" demo "$@"
