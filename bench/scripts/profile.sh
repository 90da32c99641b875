#!/usr/bin/env bash
# Where the encoder's time goes: perf samples of one enc_avc_cli encode of the generated 1080p
# clip, as the hottest functions (self time) and the busy share of every thread over the wall
# time, with the serial entropy coding of the slice thread shown apart.
#
#   bash bench/scripts/profile.sh [--level L] [--threads N] [--frames N] [--out DIR] [--cli PATH]
#
# Defaults: the preset's level, all processors, 40 frames, constant QP 25 (P pictures at 26).
# Needs perf with permission to sample the process (perf_event_paranoid <= 2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/clip.sh"

level="" threads=0 frames=40 out="$root/build/bench-profile" cli="" hz=250
while [[ $# -gt 0 ]]; do
  case $1 in
    --level) level=$2; shift ;;
    --threads) threads=$2; shift ;;
    --frames) frames=$2; shift ;;
    --out) out=$2; shift ;;
    --cli) cli=$2; shift ;;
    *) echo "profile.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
command -v perf >/dev/null || { echo "profile.sh: perf is missing" >&2; exit 1; }
[[ -n $cli ]] || cli=$(build_cli "$root")
mkdir -p "$out"
clip="$out/clip1080.y4m"
make_clip "$clip" 1920 1080 "$frames"
args=(--rc cqp --qp 25 --threads "$threads")
[[ -n $level ]] && args+=(--speed "$level")
data="$out/perf.data"
perf record -q --call-graph dwarf,16384 -F "$hz" -o "$data" \
  "$cli" encode -i "$clip" -o "$out/profile.264" --no-progress "${args[@]}" calc_quality=0 >"$out/log.txt" 2>&1
# The encode's own time (sampling included), which leaves out perf's start and its writing.
wall=$(sed -n 's/.* in \([0-9.]*\) s, .*/\1/p' "$out/log.txt")
[[ -n $wall ]] || { echo "profile.sh: the encode failed:" >&2; cat "$out/log.txt" >&2; exit 1; }
echo "## enc_avc_cli ${args[*]} on $frames frames at 1920x1080, load $(cut -d' ' -f1 /proc/loadavg)"
echo ""
echo "Hottest functions (self time, share of all samples):"
perf report -i "$data" --no-children --stdio -g none --percent-limit 1.5 2>/dev/null |
  awk '/^ +[0-9.]+%/ { $2 = $3 = $4 = ""; print "  " $0 }' | head -25
echo ""
echo "Threads (busy share of the encode time of $wall s; entropy = slice_entropy_code_mbs, rows = slice_row_worker):"
perf script -i "$data" -F tid,ip,sym 2>/dev/null | awk -v hz="$hz" -v wall="$wall" '
  /^ *[0-9]+ *$/ { if (tid != "") rec(); tid = $1; ent = row = 0; next }
  { if ($0 ~ /slice_entropy_code_mbs/) ent = 1; if ($0 ~ /slice_row_worker/) row = 1 }
  function rec() { n[tid]++; if (ent) e[tid]++; if (row) r[tid]++ }
  END {
    rec()
    for (t in n) printf "  thread %s: busy %3.0f%%, entropy %3.0f%%, rows %3.0f%%\n", t,
      100 * n[t] / hz / wall, 100 * e[t] / hz / wall, 100 * r[t] / hz / wall
  }' | sort -k4 -n -r | head -20
