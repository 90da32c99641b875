# Sourced by the benchmark scripts: make_clip OUT.y4m WIDTH HEIGHT FRAMES, build_cli ROOT.
# A reproducible 8-bit 4:2:0 clip with real motion and texture: a zooming Mandelbrot set
# averaged with ffmpeg's moving test pattern, plus light temporal noise (fixed seed), at 25 fps.
# The clip is made again only when its parameters change.
# build_cli ROOT: builds the command-line encoder in ROOT/build and prints its path.
build_cli() {
  cmake -S "$1" -B "$1/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$1/build" -j 6 --target enc_avc_cli >/dev/null
  echo "$1/build/tools/enc_avc_cli"
}

make_clip() {
  local out=$1 w=$2 h=$3 frames=$4
  local tag="mandelbrot+testsrc2 noise4 ${w}x${h} ${frames}"
  if [[ -s $out && -f $out.tag && $(cat "$out.tag") == "$tag" ]]; then return 0; fi
  ffmpeg -hide_banner -loglevel error -nostdin \
    -f lavfi -i "mandelbrot=s=${w}x${h}:r=25:start_scale=1.5" \
    -f lavfi -i "testsrc2=s=${w}x${h}:r=25" \
    -filter_complex "[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]blend=all_mode=average,noise=alls=4:allf=t:all_seed=12345,format=yuv420p" \
    -frames:v "$frames" -y "$out"
  echo "$tag" >"$out.tag"
}

# psnr_of STREAM SOURCE: prints "Y AVERAGE" from ffmpeg's psnr filter (the PSNR of the mean
# squared error over all frames; AVERAGE pools the three planes by sample count, 4:1:1).
psnr_of() {
  ffmpeg -hide_banner -nostdin -i "$1" -i "$2" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR y:\([0-9.inf]*\) u:[0-9.inf]* v:[0-9.inf]* average:\([0-9.inf]*\).*/\1 \2/p' | tail -1
}

# kbps_of FILE FRAMES: the stream's bit rate at 25 pictures per second.
kbps_of() {
  local bytes
  bytes=$(stat -c %s "$1")
  awk -v b="$bytes" -v n="$2" 'BEGIN { printf "%.1f", b * 8 * 25 / n / 1000 }'
}

# median of the numbers on standard input
median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
