#!/usr/bin/env bash
# Speed, memory and rate-distortion of enc_avc beside x264 on a generated 1080p clip.
#
#   bash bench/scripts/peers.sh [--short] [--frames N] [--repeats N] [--out DIR]
#                               [--cli PATH] [--no-speed] [--no-rd]
#
# Speed: enc_avc_cli at speed/quality levels 0, the default (the preset's, 9) and 15, with one
# slice worker and with one per processor, and x264 at ultrafast, veryfast and medium with one
# thread and with its automatic thread count; every run at the same constant QP, each figure the
# median of the repeats, with the one-minute load average read before each run. fps is frames over
# the wall time of the whole process (reading the y4m included, for both encoders); peak memory
# is the maximum resident set size (%M of /usr/bin/time). enc_avc runs its speed runs with
# calc_quality=0, as x264 runs without --psnr: neither encoder measures its own quality there.
# Rate-distortion: four constant-QP points of the default level and of x264 medium, PSNR of
# the decoded streams against the source by ffmpeg's psnr filter (luma, and the sample-weighted
# average of the three planes), and the Bjontegaard delta rate (bdrate.py) over both.
# --short: 40 frames and one repeat (a smoke run of a few minutes); not part of ctest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/clip.sh"

frames=150 repeats=3 out="$root/build/bench-peers" cli="" speed=1 rd=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --short) frames=40 repeats=1 ;;
    --frames) frames=$2; shift ;;
    --repeats) repeats=$2; shift ;;
    --out) out=$2; shift ;;
    --cli) cli=$2; shift ;;
    --no-speed) speed=0 ;;
    --no-rd) rd=0 ;;
    *) echo "peers.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in ffmpeg x264 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "peers.sh: $tool is missing" >&2; exit 1; }
done
[[ -n $cli ]] || cli=$(build_cli "$root")
mkdir -p "$out"
clip="$out/clip1080.y4m"
make_clip "$clip" 1920 1080 "$frames"
cores=$(nproc)
report="$out/report.md"
raw="$out/runs.csv"
: >"$report"
echo "encoder,setting,threads,run,load1,seconds,max_rss_kb,cpu_percent" >"$raw"
say() { echo "$*" | tee -a "$report"; }

# The QP of the speed runs and the middle of the rate points. enc_avc's --qp is the I-picture
# QP with P one and B two above; x264's --qp is the P-picture QP with I about three below and
# B about two above, so enc_avc runs at one below x264's figure to give both the same P QP.
speed_qp=26
rd_qps=(22 26 30 34)

# timed NAME SETTING THREADS CMD...: runs CMD $repeats times, records every run in runs.csv and
# prints "median_fps median_load median_rss_mb median_cpu".
timed() {
  local name=$1 setting=$2 threads=$3; shift 3
  local r load t
  for ((r = 1; r <= repeats; ++r)); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    /usr/bin/time -f "%e %M %P" -o "$out/time.txt" "$@" >/dev/null 2>"$out/stderr.txt" ||
      { echo "peers.sh: $name $setting failed:" >&2; cat "$out/stderr.txt" >&2; exit 1; }
    read -r t rss cpu <"$out/time.txt"
    echo "$name,$setting,$threads,$r,$load,$t,$rss,${cpu%\%}" >>"$raw"
  done
  awk -F, -v n="$name" -v s="$setting" -v th="$threads" -v f="$frames" '
    $1 == n && $2 == s && $3 == th { k++; sec[k] = $6; ld[k] = $5; rss[k] = $7; cpu[k] = $8 }
    function med(a, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END { printf "%.1f %.1f %.0f %.0f\n", f / med(sec, k), med(ld, k), med(rss, k) / 1024, med(cpu, k) }' "$raw"
}

if ((speed)); then
  say "## Speed at 1920x1080, $frames frames, constant QP (P pictures at QP $speed_qp), $cores processors"
  say ""
  say "fps: median of $repeats runs, wall time of the whole process; load: one-minute load average before the runs (median)"
  say ""
  say "| encoder | setting | threads | fps | load | peak memory (MB) | CPU % |"
  say "|---|---|---|---|---|---|---|"
  for level in 0 default 15; do
    args=()
    [[ $level != default ]] && args=(--speed "$level")
    for threads in 1 0; do
      shown=$threads; ((threads == 0)) && shown="all ($cores)"
      read -r fps load rss cpu < <(timed enc_avc "level $level" "$threads" \
        "$cli" encode -i "$clip" -o "$out/speed.264" --no-progress --rc cqp --qp $((speed_qp - 1)) \
        --threads "$threads" "${args[@]}" calc_quality=0)
      say "| enc_avc | level $level | $shown | $fps | $load | $rss | $cpu |"
    done
  done
  for preset in ultrafast veryfast medium; do
    for threads in 1 auto; do
      shown=$threads; [[ $threads == auto ]] && shown="auto"
      read -r fps load rss cpu < <(timed x264 "$preset" "$threads" \
        x264 --preset "$preset" --qp "$speed_qp" --threads "$threads" --quiet -o "$out/speed.264" "$clip")
      say "| x264 | $preset | $shown | $fps | $load | $rss | $cpu |"
    done
  done
  say ""
fi

if ((rd)); then
  say "## Rate points at 1920x1080, $frames frames, constant QP, PSNR from ffmpeg's psnr filter"
  say ""
  say "| encoder | P-picture QP | kbit/s | PSNR Y (dB) | PSNR YUV (dB) |"
  say "|---|---|---|---|---|"
  ours_y=() ours_a=() x264_y=() x264_a=() tuned_y=() tuned_a=()
  for qp in "${rd_qps[@]}"; do
    f="$out/rd_enc_avc_$qp.264"
    "$cli" encode -i "$clip" -o "$f" --no-progress --rc cqp --qp $((qp - 1)) --threads 0 >/dev/null 2>&1
    kbps=$(kbps_of "$f" "$frames"); read -r py pa < <(psnr_of "$f" "$clip")
    ours_y+=("$kbps,$py"); ours_a+=("$kbps,$pa")
    say "| enc_avc default | $qp | $kbps | $py | $pa |"
  done
  # x264 medium as it comes, and with --tune psnr (no psychovisual optimisation, which trades
  # PSNR for looks) as a second reference.
  for tune in "" psnr; do
    ys=() as=()
    for qp in "${rd_qps[@]}"; do
      f="$out/rd_x264${tune:+_$tune}_$qp.264"
      x264 --preset medium ${tune:+--tune "$tune"} --qp "$qp" --quiet -o "$f" "$clip" 2>/dev/null
      kbps=$(kbps_of "$f" "$frames"); read -r py pa < <(psnr_of "$f" "$clip")
      ys+=("$kbps,$py"); as+=("$kbps,$pa")
      say "| x264 medium${tune:+ --tune $tune} | $qp | $kbps | $py | $pa |"
    done
    if [[ -z $tune ]]; then x264_y=("${ys[@]}") x264_a=("${as[@]}"); else tuned_y=("${ys[@]}") tuned_a=("${as[@]}"); fi
  done
  bd_y=$(python3 "$here/bdrate.py" --ref "${x264_y[@]}" --test "${ours_y[@]}")
  bd_a=$(python3 "$here/bdrate.py" --ref "${x264_a[@]}" --test "${ours_a[@]}")
  bt_y=$(python3 "$here/bdrate.py" --ref "${tuned_y[@]}" --test "${ours_y[@]}")
  bt_a=$(python3 "$here/bdrate.py" --ref "${tuned_a[@]}" --test "${ours_a[@]}")
  say ""
  say "BD-rate of enc_avc default against x264 medium: $bd_y% (PSNR Y), $bd_a% (PSNR YUV)"
  say "BD-rate of enc_avc default against x264 medium --tune psnr: $bt_y% (PSNR Y), $bt_a% (PSNR YUV)"
fi
echo "report: $report, every run: $raw"
