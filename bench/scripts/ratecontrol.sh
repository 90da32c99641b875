#!/usr/bin/env bash
# Rate accuracy of the real encoder: target against achieved bit rate for CBR, VBR and two-pass
# at three bit rates, on the generated clip at 640x360 and the default speed/quality level.
#
#   bash bench/scripts/ratecontrol.sh [--short] [--frames N] [--out DIR] [--cli PATH]
#
# Achieved rate: the stream's size over its duration at 25 pictures per second. VBR and
# two-pass run with the command line's peak rate of 1.5 times the target and without the buffer
# model. CBR runs twice: with the preset's CPB of 4,000,000 bytes (32 Mbit, 80 s at 400 kbit/s,
# so it may draw on it for the whole clip) and with a CPB of one second at the target rate.
# --short: 100 frames.
# Not part of ctest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/clip.sh"

frames=250 out="$root/build/bench-ratecontrol" cli=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --short) frames=100 ;;
    --frames) frames=$2; shift ;;
    --out) out=$2; shift ;;
    --cli) cli=$2; shift ;;
    *) echo "ratecontrol.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
command -v ffmpeg >/dev/null || { echo "ratecontrol.sh: ffmpeg is missing" >&2; exit 1; }
[[ -n $cli ]] || cli=$(build_cli "$root")
mkdir -p "$out"
clip="$out/clip360.y4m"
make_clip "$clip" 640 360 "$frames"
report="$out/report.md"
: >"$report"
say() { echo "$*" | tee -a "$report"; }

say "## Rate accuracy at 640x360, $frames frames at 25 fps, default level"
say ""
say "| mode | CPB | target kbit/s | achieved kbit/s | error | PSNR Y (dB) |"
say "|---|---|---|---|---|---|"
for mode in cbr vbr 2pass; do
  cpbs=(preset)
  [[ $mode == cbr ]] && cpbs+=(1s)
  for cpb in "${cpbs[@]}"; do
  for kbit in 400 800 1600; do
    f="$out/$mode-$cpb-$kbit.264"
    extra=()
    [[ $cpb == 1s ]] && extra=("bit_rate_buffer_size=$((kbit * 1000 / 8))")
    if ! "$cli" encode -i "$clip" -o "$f" --no-progress --rc "$mode" --bitrate "$kbit" "${extra[@]}" \
      >"$out/log.txt" 2>&1; then
      echo "ratecontrol.sh: $mode at $kbit kbit/s failed:" >&2; cat "$out/log.txt" >&2; exit 1
    fi
    got=$(kbps_of "$f" "$frames")
    read -r py _ < <(psnr_of "$f" "$clip")
    err=$(awk -v g="$got" -v t="$kbit" 'BEGIN { printf "%+.1f%%", (g - t) * 100 / t }')
    say "| $mode | $cpb | $kbit | $got | $err | $py |"
  done
  done
done
echo "report: $report"
