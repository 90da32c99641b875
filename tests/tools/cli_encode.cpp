// The command-line host's encode command: y4m and raw pictures of every supported format reach
// a stream that ffmpeg decodes to pictures close to the input, the rate options and the settings
// file take effect, and every refused use is one line on stderr with a non-zero exit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "test_clip.h"

namespace {

int run_cli(const std::string& args, std::string* out) {
  return test_util::run_command(std::string(ENC_AVC_CLI_PATH) + " " + args, out);
}

// Only what the command writes to stderr.
int run_cli_stderr(const std::string& args, std::string* err) {
  return test_util::run_command("(" + std::string(ENC_AVC_CLI_PATH) + " " + args + " 2>&1 >/dev/null)", err);
}

int count_lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// PSNR per plane (Y, Cb, Cr) of the decoded samples against the clip's pictures, over all
// pictures, as the encoder's summary measures it (120 for identical planes).
std::vector<double> clip_psnr(const ClipFormat& f, const std::vector<uint8_t>& decoded, int frames) {
  std::vector<uint8_t> picture;
  const int bytes = f.bit_depth > 8 ? 2 : 1;
  const size_t luma = static_cast<size_t>(f.width) * f.height;
  const size_t chroma = static_cast<size_t>(f.width / 2) * (f.chroma == 2 ? f.height : f.height / 2);
  double sse[3] = {0, 0, 0};
  for (int i = 0; i < frames; ++i) {
    clip_picture(f, i, &picture);
    const uint8_t* d = decoded.data() + picture.size() * i;
    for (size_t k = 0; k < luma + 2 * chroma; ++k) {
      const int a = bytes == 1 ? picture[k] : picture[2 * k] | picture[2 * k + 1] << 8;
      const int b = bytes == 1 ? d[k] : d[2 * k] | d[2 * k + 1] << 8;
      sse[k < luma ? 0 : k < luma + chroma ? 1 : 2] += static_cast<double>(a - b) * (a - b);
    }
  }
  const double peak = (1 << f.bit_depth) - 1;
  std::vector<double> out;
  for (int p = 0; p < 3; ++p) {
    const double n = static_cast<double>(p == 0 ? luma : chroma) * frames;
    out.push_back(sse[p] > 0.1 ? 10 * std::log10(peak * peak * n / sse[p]) : 120.0);
  }
  return out;
}

std::string clip_path(const ClipFormat& f, const std::string& name) {
  const std::string path = test_util::temp_path(name);
  EXPECT_EQ(clip_write_y4m(f, path), "");
  return path;
}

}  // namespace

// Every input format: the stream decodes without a message to as many pictures as the clip has,
// and the PSNR the summary prints (the encoder's reconstruction against the picture it imported)
// equals the PSNR of the decoded pictures against the clip: the host's packing hands the
// library the clip's samples unchanged.
TEST(CliEncode, EveryInputFormatDecodesToTheClip) {
  ENC_AVC_REQUIRE_FFMPEG();
  struct Case {
    int chroma, depth;
    const char* pix_fmt;
  };
  for (const Case c : {Case{1, 8, "yuv420p"}, Case{2, 8, "yuv422p"}, Case{1, 10, "yuv420p10le"},
                       Case{2, 10, "yuv422p10le"}}) {
    ClipFormat f;
    f.width = 96;
    f.height = 64;
    f.frames = 6;
    f.chroma = c.chroma;
    f.bit_depth = c.depth;
    const std::string name = std::string("fmt_") + c.pix_fmt;
    const std::string in = clip_path(f, name + ".y4m"), out = test_util::temp_path(name + ".264");
    std::string log;
    ASSERT_EQ(run_cli("encode -i " + in + " -o " + out + " --rc cqp --qp 20 --threads 1 --no-progress", &log), 0)
        << c.pix_fmt << ": " << log;
    EXPECT_NE(log.find("encoded 6 frames"), std::string::npos) << log;
    EXPECT_NE(log.find("PSNR Y "), std::string::npos) << log;
    const test_util::DecodeResult d = test_util::ffmpeg_decode(test_util::read_file(out), c.pix_fmt);
    ASSERT_EQ(d.status, 0) << c.pix_fmt << ": " << d.log;
    EXPECT_EQ(d.log, "") << c.pix_fmt;
    std::vector<uint8_t> one;
    clip_picture(f, 0, &one);
    ASSERT_EQ(d.frames.size(), one.size() * 6) << c.pix_fmt;
    double y = 0, u = 0, v = 0;
    const size_t at = log.find("PSNR Y ");
    ASSERT_EQ(std::sscanf(log.c_str() + at, "PSNR Y %lf U %lf V %lf", &y, &u, &v), 3) << log;
    const std::vector<double> measured = clip_psnr(f, d.frames, 6);
    EXPECT_NEAR(measured[0], y, 0.006) << c.pix_fmt;
    EXPECT_NEAR(measured[1], u, 0.006) << c.pix_fmt;
    EXPECT_NEAR(measured[2], v, 0.006) << c.pix_fmt;
    EXPECT_GT(measured[0], 38.0) << c.pix_fmt;
  }
}

// Raw planar input with its format on the command line gives the same stream as the y4m file.
TEST(CliEncode, RawInputEqualsY4m) {
  ClipFormat f;
  f.width = 64;
  f.height = 48;
  f.frames = 4;
  f.chroma = 2;
  f.bit_depth = 10;
  const std::string y4m = clip_path(f, "raw_src.y4m"), raw = test_util::temp_path("raw_src.yuv");
  std::vector<uint8_t> all, picture;
  for (int i = 0; i < f.frames; ++i) {
    clip_picture(f, i, &picture);
    all.insert(all.end(), picture.begin(), picture.end());
  }
  ASSERT_TRUE(test_util::write_file(raw, all));
  const std::string a = test_util::temp_path("raw_a.264"), b = test_util::temp_path("raw_b.264");
  std::string log;
  ASSERT_EQ(run_cli("encode -i " + y4m + " -o " + a + " --rc cqp --qp 26 --threads 1", &log), 0) << log;
  ASSERT_EQ(run_cli("encode -i " + raw + " --raw 64x48 --chroma 422 --depth 10 --fps 25 -o " + b +
                        " --rc cqp --qp 26 --threads 1",
                    &log),
            0)
      << log;
  EXPECT_EQ(test_util::read_file(a), test_util::read_file(b));
}

// The rate modes: each stream decodes; CBR and two-pass land near the asked bit rate.
TEST(CliEncode, RateModesDecodeAndMeetTheRate) {
  ENC_AVC_REQUIRE_FFMPEG();
  ClipFormat f;
  f.width = 160;
  f.height = 96;
  f.frames = 25;
  const std::string in = clip_path(f, "rate.y4m");
  for (const char* mode : {"cqp --qp 30", "cbr --bitrate 400", "vbr --bitrate 400", "2pass --bitrate 400"}) {
    const std::string out = test_util::temp_path("rate.264");
    std::string log;
    ASSERT_EQ(run_cli("encode -i " + in + " -o " + out + " --threads 1 --rc " + mode, &log), 0) << mode << ": " << log;
    const std::vector<uint8_t> stream = test_util::read_file(out);
    const test_util::DecodeResult d = test_util::ffmpeg_decode(stream, "yuv420p");
    EXPECT_EQ(d.status, 0) << mode << ": " << d.log;
    EXPECT_EQ(d.frames.size(), static_cast<size_t>(160 * 96 * 3 / 2 * 25)) << mode;
    if (std::string(mode).find("400") != std::string::npos) {
      const double kbit = stream.size() * 8.0 / 1000.0;  // one second of pictures at 25 fps
      EXPECT_GT(kbit, 400 * 0.6) << mode;
      EXPECT_LT(kbit, 400 * 1.6) << mode;
    }
  }
}

// Interlaced coding from the command line: field pictures and MBAFF streams decode to every
// picture put. The MBAFF stream is coded without B pictures: MBAFF with B pictures is not yet
// right in the encoder (see the conformance matrix).
TEST(CliEncode, InterlacedCodingDecodes) {
  ENC_AVC_REQUIRE_FFMPEG();
  ClipFormat f;
  f.width = 96;
  f.height = 64;
  f.frames = 8;
  const std::string in = clip_path(f, "interlace.y4m");
  for (const char* mode : {"field", "mbaff use_b_slices=0 reordering_delay=1"}) {
    const std::string out = test_util::temp_path(std::string("interlace_") + mode[0] + ".264");
    std::string log;
    ASSERT_EQ(run_cli("encode -i " + in + " -o " + out + " --threads 1 --interlace " + mode, &log), 0) << mode << ": " << log;
    const test_util::DecodeResult d = test_util::ffmpeg_decode(test_util::read_file(out), "yuv420p");
    EXPECT_EQ(d.status, 0) << mode << ": " << d.log;
    EXPECT_EQ(d.log, "") << mode;
    EXPECT_EQ(d.frames.size(), static_cast<size_t>(96 * 64 * 3 / 2 * 8)) << mode;
  }
}

// A settings file and field assignments reach the stream: CAVLC from the file, then the
// assignment after it wins for the slice count.
TEST(CliEncode, SettingsFileAndFieldsReachTheStream) {
  ENC_AVC_REQUIRE_FFMPEG();
  ClipFormat f;
  f.width = 64;
  f.height = 64;
  f.frames = 2;
  const std::string in = clip_path(f, "set.y4m"), out = test_util::temp_path("set.264");
  const std::string settings = test_util::temp_path("set.txt");
  const std::string text = "# CAVLC, two slices\nentropy_coding_mode = 0\nslice_arg=2\n\n";
  ASSERT_TRUE(test_util::write_file(settings, text.data(), text.size()));
  std::string log;
  ASSERT_EQ(run_cli("encode -i " + in + " -o " + out + " --rc cqp --settings " + settings + " slice_arg=4", &log), 0)
      << log;
  std::string trace;
  ASSERT_EQ(test_util::ffmpeg_run(test_util::read_file(out), "-c:v copy -bsf:v trace_headers -f null -", &trace), 0) << trace;
  const size_t flag = trace.find("entropy_coding_mode_flag");
  ASSERT_NE(flag, std::string::npos) << trace;
  const size_t eol = trace.find('\n', flag);
  EXPECT_EQ(trace.substr(eol - 4, 4), " = 0") << trace.substr(flag, eol - flag);
  // Four slices a picture: first_mb_in_slice 0 twice (two pictures) and three more starts each.
  int slices = 0;
  for (size_t at = trace.find("first_mb_in_slice"); at != std::string::npos; at = trace.find("first_mb_in_slice", at + 1))
    ++slices;
  EXPECT_EQ(slices, 8) << trace;
}

// Refused uses: one line on stderr, starting with the host's name, and a non-zero exit.
TEST(CliEncode, RefusalsAreOneLine) {
  ClipFormat f;
  f.width = 32;
  f.height = 32;
  f.frames = 2;
  const std::string in = clip_path(f, "bad.y4m"), out = test_util::temp_path("bad.264");
  const std::string odd = test_util::temp_path("odd.y4m"), cut = test_util::temp_path("cut.y4m");
  ClipFormat o = f;
  o.width = 33;
  ASSERT_EQ(clip_write_y4m(o, odd), "");
  std::vector<uint8_t> whole = test_util::read_file(in);
  whole.resize(whole.size() - 100);
  ASSERT_TRUE(test_util::write_file(cut, whole));
  const std::string bad_settings = test_util::temp_path("bad_settings.txt");
  const std::string text = "entropy_coding_mode = 0\nno_such_field = 3\n";
  ASSERT_TRUE(test_util::write_file(bad_settings, text.data(), text.size()));
  struct Case {
    std::string args;
    int status;
    const char* says;
  };
  const std::string io = " -i " + in + " -o " + out;
  const Case cases[] = {
      {"-o " + out, 2, "no input"},
      {"-i " + in, 2, "no output"},
      {"-i /no/such/file.y4m -o " + out, 2, "cannot open"},
      {io + " --bogus", 2, "unknown option '--bogus'"},
      {io + " --qp", 2, "needs a value"},
      {io + " --qp 52", 2, "--qp takes 0..51"},
      {io + " --rc vbr --qp 20", 2, "--qp goes with --rc cqp"},
      {io + " --rc cqp --bitrate 100", 2, "do not go with --rc cqp"},
      {io + " --rc abr", 2, "--rc takes"},
      {io + " --speed 16", 2, "--speed takes"},
      {io + " --threads -1", 2, "--threads takes"},
      {io + " --chroma 422", 2, "describe --raw input"},
      {io + " no_such_field=1", 2, "no settings field 'no_such_field'"},
      {io + " level_id=high", 2, "is not a value for level_id"},
      {io + " --settings " + bad_settings, 2, ":2: no settings field 'no_such_field'"},
      {io + " --settings /no/such/settings", 2, "cannot open settings file"},
      {io + " def_horizontal_size=100000", 2, "come from the input"},
      {io + " bit_depth_luma=10", 2, "come from the input"},
      {" -i " + odd + " -o " + out, 2, "must be even"},
      {" -i " + cut + " -o " + out, 1, "truncated"},
      {" -i " + in + " -o /no/such/dir/out.264", 1, "cannot create"},
      {" -i " + in + " --raw 32x32 -o " + out, 2, ""},  // a y4m file is read as y4m: not refused
  };
  for (const Case& c : cases) {
    std::string err;
    const int status = run_cli_stderr("encode " + c.args, &err);
    if (c.says[0] == 0) {
      EXPECT_EQ(status, 0) << c.args << ": " << err;
      continue;
    }
    EXPECT_EQ(status, c.status) << c.args << ": " << err;
    EXPECT_EQ(count_lines(err), 1) << c.args << ": " << err;
    EXPECT_EQ(err.rfind("enc_avc_cli: ", 0), 0u) << c.args << ": " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.args << ": " << err;
  }
}

// The generator: a y4m header of the asked format and pictures that move.
TEST(CliEncode, ClipCommandWritesTheAskedFormat) {
  const std::string path = test_util::temp_path("gen.y4m");
  std::string log;
  ASSERT_EQ(run_cli("clip " + path + " --size 48x32 --frames 3 --fps 30000/1001 --chroma 422 --depth 10", &log), 0)
      << log;
  const std::vector<uint8_t> bytes = test_util::read_file(path);
  const std::string header = "YUV4MPEG2 W48 H32 F30000:1001 Ip A1:1 C422p10\n";
  ASSERT_GE(bytes.size(), header.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + header.size()), header);
  EXPECT_EQ(bytes.size(), header.size() + 3 * (6 + 48 * 32 * 2 * 2));
  std::string err;
  EXPECT_EQ(run_cli_stderr("clip " + path + " --depth 9", &err), 2);
  EXPECT_EQ(count_lines(err), 1) << err;
}

// The progress line appears only when stderr is a terminal (here a pseudo-terminal from
// script(1)); the summary with PSNR appears either way.
TEST(CliEncode, ProgressLineOnlyOnATerminal) {
  std::string probe;
  if (test_util::run_command("command -v script", &probe) != 0) GTEST_SKIP() << "script(1) is not installed";
  ClipFormat f;
  f.width = 320;
  f.height = 240;
  f.frames = 40;
  const std::string in = clip_path(f, "progress.y4m"), out = test_util::temp_path("progress.264");
  const std::string cmd = std::string(ENC_AVC_CLI_PATH) + " encode -i " + in + " -o " + out + " --speed 15 --threads 1";
  std::string plain, tty;
  ASSERT_EQ(test_util::run_command(cmd, &plain), 0) << plain;
  EXPECT_EQ(plain.find("ETA"), std::string::npos) << plain;
  EXPECT_NE(plain.find("PSNR Y"), std::string::npos) << plain;
  ASSERT_EQ(test_util::run_command("script -qec '" + cmd + "' /dev/null", &tty), 0) << tty;
  EXPECT_NE(tty.find("/40 frames"), std::string::npos) << tty;
  EXPECT_NE(tty.find("kbit/s  ETA "), std::string::npos) << tty;
  EXPECT_NE(tty.find("PSNR Y"), std::string::npos) << tty;
}
