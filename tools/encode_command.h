// The command-line host's encode command: pictures from a y4m or raw YUV file through the
// library's exports into an Annex B .264 file, with a progress line on a terminal and a summary
// with PSNR at the end.
#pragma once

// enc_avc_cli encode ARGS...; returns the process exit status (0 done, 1 the encode failed,
// 2 bad arguments or input).
int run_encode(int argc, char** argv);

// enc_avc_cli clip OUT.y4m [--size WxH] [--frames N] [--rate N[/D]] [--chroma 420|422]
// [--depth 8|10]: writes the built-in moving test clip.
int run_clip(int argc, char** argv);

// Usage lines of the two commands.
const char* encode_usage();
