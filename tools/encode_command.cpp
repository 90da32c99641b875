/*
 * Turns command-line arguments into an H.264 encode of a picture file, and also writes the
 * built-in test clip. An encode parses its arguments, probes the input for its format, builds and
 * checks one settings record, then runs one or two passes with that same record. In each pass
 * pictures go from the reader through the packer into the library, which hands coded bytes back
 * through a table of stream callbacks. Library messages arrive through printer callbacks in the
 * global g_log, from which failure reasons and the PSNR figures are taken. Helpers return an empty
 * string for success or a one-line reason, which becomes an exit status of 2 for refused
 * arguments, input or settings and 1 for a failure while running.
 */
#include "encode_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "enc_avc.h"
#include "frame_pack.h"
#include "settings/settings_fields.h"
#include "settings_text.h"
#include "test_clip.h"
#include "y4m_reader.h"

namespace {

constexpr const char kUsage[] =
    "usage: enc_avc_cli encode -i INPUT -o OUTPUT.264 [options] [field=value ...]\n"
    "  INPUT: a .y4m file (8 or 10 bits, 4:2:0 or 4:2:2) or raw planar YUV with --raw\n"
    "  --raw WxH            raw input of this size (with --chroma 420|422, --depth 8|10, --fps N[/D])\n"
    "  --preset ID [--pal]  start from this preset (default 5, \"H264 high\"); the input sets size and rate\n"
    "  --speed LEVEL        speed/quality level 0 (fastest) .. 15 (best)\n"
    "  --rc cqp|cbr|vbr|2pass  rate mode (default: the preset's; --qp alone means cqp)\n"
    "  --bitrate KBIT       average bit rate in kbit/s; --maxrate KBIT peak rate (vbr)\n"
    "  --qp N               QP of I pictures for cqp (P and B pictures one and two above)\n"
    "  --threads N          slice workers (0: one per processor)\n"
    "  --interlace field|mbaff  code the pictures as interlaced\n"
    "  --frames N           encode at most N pictures\n"
    "  --settings FILE      settings file of 'field = value' lines, applied after the options\n"
    "  --no-progress, --verbose\n"
    "usage: enc_avc_cli clip OUT.y4m [--size WxH] [--frames N] [--fps N[/D]] [--chroma 420|422]\n"
    "                    [--depth 8|10]\n";

// One line on stderr, the encode's only output for a failure.
int fail(int status, const std::string& message) {
  std::fprintf(stderr, "enc_avc_cli: %s\n", message.c_str());
  return status;
}

// Accepts a decimal number only if it fills the text to its end and lies in lo..hi; *out is
// untouched otherwise. errno is cleared first because strtoll sets it on overflow but does not
// reset it on success. Empty text fails because end stays at the start.
bool parse_number(const char* text, long long lo, long long hi, long long* out) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != 0 || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Splits at the first 'x', so "352x288x1" fails on the trailing "x1". Both outputs are written
// only after both sides have passed.
bool parse_size(const char* text, int32_t* w, int32_t* h) {
  const char* x = std::strchr(text, 'x');
  if (x == nullptr) return false;
  long long a = 0, b = 0;
  if (!parse_number(std::string(text, static_cast<size_t>(x - text)).c_str(), 1, kVideoMaxSide, &a) ||
      !parse_number(x + 1, 1, kVideoMaxSide, &b)) {
    return false;
  }
  *w = static_cast<int32_t>(a);
  *h = static_cast<int32_t>(b);
  return true;
}

// Without a slash the rate is a whole number up to 1000 over 1; with one, both parts may reach
// 1000000. "30000/1001" therefore gives 30000 and 1001, while a bare "30000" is refused.
bool parse_rate(const char* text, int32_t* num, int32_t* den) {
  const char* slash = std::strchr(text, '/');
  long long a = 0, b = 1;
  if (slash == nullptr) {
    if (!parse_number(text, 1, 1000, &a)) return false;
  } else if (!parse_number(std::string(text, static_cast<size_t>(slash - text)).c_str(), 1, 1000000, &a) ||
             !parse_number(slash + 1, 1, 1000000, &b)) {
    return false;
  }
  *num = static_cast<int32_t>(a);
  *den = static_cast<int32_t>(b);
  return true;
}

// Lets parse_args tell an unknown option from one that lacks its value. An option that takes a
// value must be listed here as well as have a branch there, or it is reported as unknown.
bool takes_value(const std::string& option) {
  for (const char* o : {"-i", "--input", "-o", "--output", "--raw", "--chroma", "--depth", "--fps", "--preset", "--speed",
                        "--rc", "--bitrate", "--maxrate", "--qp", "--threads", "--interlace", "--frames", "--settings"})
    if (option == o) return true;
  return false;
}

// kPreset leaves the preset's rate fields alone; parse_args changes it to kConstantQp when --qp is
// given without --rc.
enum class RateMode { kPreset, kConstantQp, kCbr, kVbr, kTwoPass };

// Defaults double as "not given" marks: -1 for speed, qp and threads, where 0 is a valid value,
// and 0 for the bit rates and the frame count, whose parsers start at 1.
struct EncodeArgs {
  std::string input, output, settings_file;
  bool raw = false;
  VideoFormat raw_format;
  int32_t preset = 5;
  int32_t pal = 0;
  int32_t speed = -1;
  RateMode rc = RateMode::kPreset;
  long long bitrate_kbit = 0, maxrate_kbit = 0;
  int32_t qp = -1;
  int32_t threads = -1;
  int32_t interlace = 0;
  long long frames = 0;
  bool progress = true;
  bool verbose = false;
  // Kept in command-line order and applied in that order, so a later assignment to the same field
  // wins.
  std::vector<std::string> fields;
};

// "" or the one-line reason the arguments are refused.
std::string parse_args(int argc, char** argv, EncodeArgs* a) {
  // Tracked separately because raw_format holds defaults and cannot show whether a value was
  // typed.
  bool chroma_given = false, depth_given = false, fps_given = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&](const char* what) -> std::string {
      return value == nullptr ? "option " + arg + " needs " + what : "";
    };
    long long n = 0;
    // A bare word must be a field assignment. A lone "-" also lands here and is refused for want
    // of '='; as the value of -i or -o it is consumed by that option's branch instead.
    if (arg.rfind("-", 0) != 0 || arg == "-") {
      if (arg.find('=') == std::string::npos) return "unexpected argument '" + arg + "'";
      a->fields.push_back(arg);
      continue;
    }
    // The record gets the options first and the assignments after them, so the command line has to
    // be written in the same order.
    if (!a->fields.empty()) return "options come before field assignments ('" + arg + "')";
    if (arg == "--no-progress") {
      a->progress = false;
    } else if (arg == "--verbose") {
      a->verbose = true;
    } else if (arg == "--pal") {
      a->pal = 1;
    } else if (!takes_value(arg)) {
      return "unknown option '" + arg + "'";
    } else if (!need("a value").empty()) {
      return need("a value");
    } else if (arg == "-i" || arg == "--input") {
      a->input = argv[++i];
    } else if (arg == "-o" || arg == "--output") {
      a->output = argv[++i];
    } else if (arg == "--raw") {
      // The increment has already moved i to the value, so argv[i] in the message is the refused
      // text. The other value options follow the same pattern.
      if (!parse_size(argv[++i], &a->raw_format.width, &a->raw_format.height))
        return "--raw takes WIDTHxHEIGHT, got '" + std::string(argv[i]) + "'";
      a->raw = true;
    } else if (arg == "--chroma") {
      const std::string c = argv[++i];
      if (c != "420" && c != "422") return "--chroma takes 420 or 422, got '" + c + "'";
      a->raw_format.chroma = c == "420" ? 1 : 2;
      chroma_given = true;
    } else if (arg == "--depth") {
      if (!parse_number(argv[++i], 8, 10, &n) || n == 9) return "--depth takes 8 or 10, got '" + std::string(argv[i]) + "'";
      a->raw_format.bit_depth = static_cast<int32_t>(n);
      depth_given = true;
    } else if (arg == "--fps") {
      if (!parse_rate(argv[++i], &a->raw_format.rate_num, &a->raw_format.rate_den))
        return "--fps takes N or N/D, got '" + std::string(argv[i]) + "'";
      fps_given = true;
    } else if (arg == "--preset") {
      if (!parse_number(argv[++i], 0, 0x7fffffff, &n)) return "--preset takes a number, got '" + std::string(argv[i]) + "'";
      a->preset = static_cast<int32_t>(n);
    } else if (arg == "--speed") {
      if (!parse_number(argv[++i], 0, 15, &n)) return "--speed takes a level 0..15, got '" + std::string(argv[i]) + "'";
      a->speed = static_cast<int32_t>(n);
    } else if (arg == "--rc") {
      const std::string m = argv[++i];
      if (m == "cqp") a->rc = RateMode::kConstantQp;
      else if (m == "cbr") a->rc = RateMode::kCbr;
      else if (m == "vbr") a->rc = RateMode::kVbr;
      else if (m == "2pass") a->rc = RateMode::kTwoPass;
      else return "--rc takes cqp, cbr, vbr or 2pass, got '" + m + "'";
    } else if (arg == "--bitrate" || arg == "--maxrate") {
      // The upper limit keeps the later conversion to bit/s within 32 bits: 2000000 * 1000 is
      // 2000000000, below 2147483647.
      if (!parse_number(argv[++i], 1, 2000000, &n)) return arg + " takes kbit/s 1..2000000, got '" + argv[i] + "'";
      (arg == "--bitrate" ? a->bitrate_kbit : a->maxrate_kbit) = n;
    } else if (arg == "--qp") {
      if (!parse_number(argv[++i], 0, 51, &n)) return "--qp takes 0..51, got '" + std::string(argv[i]) + "'";
      a->qp = static_cast<int32_t>(n);
    } else if (arg == "--threads") {
      if (!parse_number(argv[++i], 0, 16, &n)) return "--threads takes 0..16, got '" + std::string(argv[i]) + "'";
      a->threads = static_cast<int32_t>(n);
    } else if (arg == "--interlace") {
      const std::string m = argv[++i];
      if (m == "field") a->interlace = 1;
      else if (m == "mbaff") a->interlace = 2;
      else if (m == "progressive") a->interlace = 0;
      else return "--interlace takes field, mbaff or progressive, got '" + m + "'";
    } else if (arg == "--frames") {
      if (!parse_number(argv[++i], 1, 1LL << 40, &n)) return "--frames takes a positive count, got '" + std::string(argv[i]) + "'";
      a->frames = n;
    } else if (arg == "--settings") {
      a->settings_file = argv[++i];
    } else {
      return "unknown option '" + arg + "'";
    }
  }
  if (a->input.empty()) return "no input (-i FILE)";
  if (a->output.empty()) return "no output (-o FILE.264)";
  if (!a->raw && (chroma_given || depth_given || fps_given)) return "--chroma, --depth and --fps describe --raw input";
  // Has to precede the next test, which would otherwise refuse a lone --qp because the mode is
  // still kPreset.
  if (a->rc == RateMode::kPreset && a->qp >= 0) a->rc = RateMode::kConstantQp;
  if (a->qp >= 0 && a->rc != RateMode::kConstantQp) return "--qp goes with --rc cqp";
  if ((a->rc == RateMode::kConstantQp) && (a->bitrate_kbit > 0 || a->maxrate_kbit > 0))
    return "--bitrate and --maxrate do not go with --rc cqp";
  if (a->rc == RateMode::kCbr && a->maxrate_kbit > 0) return "--maxrate does not go with --rc cbr";
  // Even a single pass opens the input twice, once for the probe in run_encode and once in
  // encode_pass, so it must be something that can be reopened.
  if (a->input == "-") return "encode reads its pictures from a file (twice for --rc 2pass), not from standard input";
  return "";
}

// ---- host services -----------------------------------------------------------------------------

// What the library prints: errors always (collected for the one-line failure as well), the
// rest only with --verbose; the PSNR of the end-of-session summary is picked up.
struct HostLog {
  bool verbose = false;
  // Cleared before a library step whose failure is to be explained, so that front() is the first
  // message of that step and not a leftover.
  std::vector<std::string> errors;
  bool have_psnr = false;
  double psnr[3] = {0, 0, 0};
};
// Global because the printer callbacks receive only a format and its arguments, with no pointer to
// a session.
HostLog g_log;

// Common end of both printers. Text beyond 1023 characters is cut by vsnprintf, and trailing
// newlines are dropped so that a message can be joined into the one-line failure reason.
void host_line(bool error, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  double y = 0, u = 0, v = 0;
  // Only a line that yields all three numbers counts. It is tested before the verbose switch
  // matters, so the figures are caught in a quiet run too.
  if (std::sscanf(line.c_str(), "Overall PSNR: Y=%lf U=%lf V=%lf", &y, &u, &v) == 3) {
    g_log.have_psnr = true;
    g_log.psnr[0] = y;
    g_log.psnr[1] = u;
    g_log.psnr[2] = v;
  }
  if (error) g_log.errors.push_back(line);
  if (g_log.verbose) std::fprintf(stderr, "%s\n", line.c_str());
}
int host_err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  host_line(true, format, args);
  va_end(args);
  return 0;
}
// Serves warnings as well as information; neither enters the error list, so a warning cannot show
// up as the reason for a failure.
int host_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  host_line(false, format, args);
  va_end(args);
  return 0;
}
// The library asks for its printers by name and gets null for other names. The cast only fits the
// common pointer type: a call has to go through the real variadic signature.
HostFunction host_resources(const char* name) {
  if (std::strcmp(name, "err_printf") == 0) return reinterpret_cast<HostFunction>(host_err);
  if (std::strcmp(name, "wrn_printf") == 0 || std::strcmp(name, "inf_printf") == 0)
    return reinterpret_cast<HostFunction>(host_info);
  return nullptr;
}

// The output stream: the coded bytes go to a file (or nowhere for a first pass).
struct FileStream {
  OutputStream table{};  // first, so that the table pointer is the object's
  // Null in the first of two passes; the callbacks then work as usual but only count the bytes.
  std::FILE* file = nullptr;
  std::vector<uint8_t> space;
  uint64_t bytes = 0;
  // Stays set once a write or the final close fails. The callbacks only record the failure;
  // encode_pass turns it into a reason at its end.
  bool failed = false;
};
// Lends the start of one reusable buffer that grows to the largest request. The next request
// returns the same storage and may move it, so a pointer is good only until then.
void* stream_request(OutputStream* s, uint32_t bytes) {
  FileStream* f = reinterpret_cast<FileStream*>(s);
  if (f->space.size() < bytes) f->space.resize(bytes);
  return f->space.data();
}
// Takes the bytes the library has placed in the lent buffer. The count is cut to the buffer's
// size, so nothing beyond it is read.
void stream_confirm(OutputStream* s, uint32_t bytes) {
  FileStream* f = reinterpret_cast<FileStream*>(s);
  if (bytes > f->space.size()) bytes = static_cast<uint32_t>(f->space.size());
  if (f->file != nullptr && std::fwrite(f->space.data(), 1, bytes, f->file) != bytes) f->failed = true;
  f->bytes += bytes;
}
int32_t stream_chunk(OutputStream*, const void*, uint32_t) { return 1 << 22; }
int32_t stream_aux(OutputStream*, void*, uint32_t, void*, uint32_t) { return 0; }

// Statistics of a two-pass encode, kept in memory between the passes.
struct MemoryMultipass {
  // Must stay the first member, since multipass_aux casts the table pointer back to the whole
  // object.
  OutputStream table{};
  std::vector<uint8_t> stats;
  // Switches multipass_aux from collecting to replaying. run_encode sets it between the passes.
  bool have_stats = false;
};
// One callback for both passes, steered by id. While have_stats is false, records are appended in
// the order they arrive; afterwards the same bytes are offered for reading. Ids without a case are
// answered with 0.
int32_t multipass_aux(OutputStream* s, void*, uint32_t id, void* data, uint32_t bytes) {
  MemoryMultipass* m = reinterpret_cast<MemoryMultipass*>(s);
  switch (id) {
    case 0x100002:  // stored statistics? 0 means yes
      return m->have_stats ? 0 : 1;
    case 0x100009:  // their size
      if (data != nullptr) {
        const uint32_t size = static_cast<uint32_t>(m->stats.size());
        // Copied bytewise because data is an untyped pointer whose alignment is not known here.
        std::memcpy(data, &size, sizeof size);
      }
      return 0;
    case 0x100005:  // read them
      if (data != nullptr) std::memcpy(data, m->stats.data(), bytes < m->stats.size() ? bytes : m->stats.size());
      return 0;
    case 0x100004:  // one record a coded picture
      // Records arriving in the second pass are dropped, so the statistics being read back stay
      // those of the first.
      if (!m->have_stats && data != nullptr) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m->stats.insert(m->stats.end(), p, p + bytes);
      }
      return 0;
    default:
      return 0;
  }
}
void multipass_finish(OutputStream*, int32_t) {}

// Spells the code from its lowest byte up, so 0x30323449 becomes "I420".
std::string fourcc_text(uint32_t f) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((f >> (8 * i)) & 0xff));
  return s;
}

// The negated test also catches NaN, and 359999 is 99:59:59, the most two hour digits can show.
// 3725.4 seconds gives "01:02:05".
std::string clock_text(double seconds) {
  if (!(seconds >= 0) || seconds > 359999) return "--:--:--";
  const long s = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

// Builds the record: preset, speed/quality level, the input's format, the rate options, the
// settings file and the field assignments; then the library's check with repair and the level
// derived. "" or the reason.
std::string build_record(const EncodeArgs& a, const VideoFormat& f, EncoderSettings* s) {
  std::memset(s, 0, sizeof *s);
  const double fps = static_cast<double>(f.rate_num) / f.rate_den;
  h264OutVideoDefaultsExt(s, a.preset, a.pal, f.width, f.height, fps);
  if (a.speed >= 0) h264OutVideoPerformance(s, 0, a.speed);
  // From here on the input's own size and rate overwrite whatever the preset put in the record.
  s->def_horizontal_size = f.width;
  s->def_vertical_size = f.height;
  s->frame_rate = fps;
  s->num_units_in_tick = 0;
  s->time_scale = 0;
  // The aspect fields are replaced only when the input states both parts of a ratio; otherwise the
  // preset's values stay.
  if (f.sar_num > 0 && f.sar_den > 0) {
    s->sar_width = f.sar_num;
    s->sar_height = f.sar_den;
    s->pic_ar_x = -1;
    s->pic_ar_y = -1;
  }
  s->interlace_mode = a.interlace;
  s->frame_mbs_mode = a.interlace != 0 ? 1 : 0;
  // The input's bottom-field-first mark matters only when the pictures are coded as interlaced.
  if (a.interlace != 0 && f.interlace == 'b') s->field_order = 1;
  // The record numbers chroma one higher than VideoFormat: 4:2:0 is 1 there and 2 here, 4:2:2 is 2
  // there and 3 here.
  s->chroma_format = f.chroma == 2 ? 3 : 2;
  s->bit_depth_luma = s->bit_depth_chroma = f.bit_depth;
  // 4:2:2 input sets the profile whatever the preset chose, while 10-bit 4:2:0 only raises a lower
  // one to 4. Profile 0 can thus reach the interlace test below only with 8-bit 4:2:0 input.
  if (f.chroma == 2) {
    s->profile_id = 5;
  } else if (f.bit_depth > 8 && s->profile_id < 4) {
    s->profile_id = 4;
  }
  if (s->profile_id == 0 && a.interlace != 0) s->profile_id = 1;
  switch (a.rc) {
    case RateMode::kPreset:
      break;
    case RateMode::kConstantQp: {
      // 26 applies when --rc cqp comes without --qp. P and B pictures get one and two more, held
      // at 51: 26 gives 27 and 28, 50 gives 51 and 51.
      const int32_t qp = a.qp >= 0 ? a.qp : 26;
      s->bit_rate_mode = 1;
      s->quant_pI = qp;
      s->quant_pP = qp + 1 > 51 ? 51 : qp + 1;
      s->quant_pB = qp + 2 > 51 ? 51 : qp + 2;
      break;
    }
    case RateMode::kCbr:
      s->bit_rate_mode = 0;
      s->hrd_maintain = 1;
      // Average and peak are set equal for a constant rate. Without --bitrate both keep the
      // preset's values.
      if (a.bitrate_kbit > 0) s->bit_rate = s->max_bit_rate = static_cast<int32_t>(a.bitrate_kbit * 1000);
      break;
    case RateMode::kVbr:
    case RateMode::kTwoPass:
      s->bit_rate_mode = 2;
      if (a.bitrate_kbit > 0) {
        s->bit_rate = static_cast<int32_t>(a.bitrate_kbit * 1000);
        // Without --maxrate the peak is one and a half times the average: 5000 kbit/s gives 7500.
        // The product is formed in 64 bits and capped, as 1800000 kbit/s would lead to 2700000000
        // bit/s, too large for the 32-bit field.
        const long long peak = a.maxrate_kbit > 0 ? a.maxrate_kbit : a.bitrate_kbit * 3 / 2;
        s->max_bit_rate = static_cast<int32_t>(peak * 1000 < 2000000000 ? peak * 1000 : 2000000000);
      }
      break;
  }
  if (a.threads >= 0) s->num_threads = a.threads;
  s->calc_quality = 1;
  if (!a.settings_file.empty()) {
    // Read after the options and before the assignments, so the file overrides the options and a
    // field=value on the command line overrides the file.
    const std::string why = settings_read_file(s, a.settings_file);
    if (!why.empty()) return why;
  }
  for (const std::string& field : a.fields) {
    const std::string why = settings_assign(s, field);
    if (!why.empty()) return why;
  }
  // The picture's size and sample format are those of the input.
  if (s->def_horizontal_size != f.width || s->def_vertical_size != f.height || s->chroma_format != (f.chroma == 2 ? 3 : 2) ||
      s->bit_depth_luma != f.bit_depth || s->bit_depth_chroma != f.bit_depth) {
    // The reader and packer deliver pictures in the input's format, so a record changed by the
    // file or an assignment would no longer describe them. frame_rate is not among the compared
    // fields and may be overridden.
    return "def_horizontal_size, def_vertical_size, chroma_format and the bit depths come from the input (" +
           std::to_string(f.width) + "x" + std::to_string(f.height) + (f.chroma == 2 ? " 4:2:2 " : " 4:2:0 ") +
           std::to_string(f.bit_depth) + "-bit)";
  }
  g_log.errors.clear();
  // Works on the record in place: repairs and the derived level are what the encoder later
  // receives.
  const int32_t checked = h264OutVideoChkSettings(host_resources, s, kSettingsCheckRepair | kSettingsCheckDeriveLevel, 0);
  if (checked != kSettingsCheckClean && checked != kSettingsCheckRepaired) {
    // Quotes the first message and counts the rest, so three errors end in "(and 2 more)".
    std::string first = g_log.errors.empty() ? "the settings check failed" : g_log.errors.front();
    if (g_log.errors.size() > 1) first += " (and " + std::to_string(g_log.errors.size() - 1) + " more)";
    return "settings refused: " + first;
  }
  // A repaired record is checked once more: the encoder refuses any finding.
  if (checked == kSettingsCheckRepaired) {
    g_log.errors.clear();
    if (h264OutVideoChkSettings(host_resources, s, kSettingsCheckRepair | kSettingsCheckDeriveLevel, 0) !=
        kSettingsCheckClean) {
      return "settings refused: " + (g_log.errors.empty() ? std::string("the check does not settle") : g_log.errors.front());
    }
  }
  return "";
}

// Estimated number of pictures of a file input, or 0 when unknown.
long long estimate_frames(const std::string& path, const VideoReader& reader) {
  // The result only feeds the total and ETA of the progress line. Anything but a regular file
  // gives 0, which leaves both out.
  struct stat st;
  if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Six bytes stand for a plain "FRAME\n" marker. The file header is not subtracted: three 4x2
  // 4:2:0 pictures of 12 + 6 bytes behind a 16-byte header make 70 bytes, and 70 / 18 still gives
  // 3.
  const size_t frame = video_frame_bytes(reader.format()) + (reader.is_y4m() ? 6 : 0);
  return frame > 0 ? static_cast<long long>(st.st_size) / static_cast<long long>(frame) : 0;
}

struct PassResult {
  long long frames = 0;
  double seconds = 0;
  uint64_t bytes = 0;
};

// One pass over the input: New, Init, a PutFrame a picture, Done, Free. "" or the reason.
std::string encode_pass(const EncodeArgs& a, const EncoderSettings& record, uint32_t init_options,
                        MemoryMultipass* multipass, bool write_output, bool show_progress, PassResult* result) {
  VideoReader reader;
  std::string error;
  // Each pass opens its own reader and so starts again at the first picture.
  if (!reader.open(a.input, a.raw ? &a.raw_format : nullptr, &error)) return error;
  const VideoFormat f = reader.format();
  FileStream out;
  out.table.request = stream_request;
  out.table.confirm = stream_confirm;
  out.table.chunk_size = stream_chunk;
  out.table.aux_info = stream_aux;
  if (write_output) {
    // Opened only after the input, so an input that cannot be read does not truncate an existing
    // output file.
    out.file = a.output == "-" ? stdout : std::fopen(a.output.c_str(), "wb");
    if (out.file == nullptr) return "cannot create '" + a.output + "': " + std::strerror(errno);
  }
  // Buffered bytes may fail to reach the disk only at the close or flush, so those results count
  // as write failures too. Standard output is flushed but left open.
  auto close_output = [&]() {
    if (out.file != nullptr && out.file != stdout && std::fclose(out.file) != 0) out.failed = true;
    if (out.file == stdout && std::fflush(stdout) != 0) out.failed = true;
    out.file = nullptr;
  };
  g_log.errors.clear();
  EncoderInstance* enc = h264OutVideoNew(host_resources, &record);
  if (enc == nullptr) {
    close_output();
    return "the encoder refused the settings" + (g_log.errors.empty() ? std::string() : ": " + g_log.errors.front());
  }
  // The library gets a one-element array holding the statistics object, whose first member is its
  // callback table; a single pass hands over null instead.
  void* ext[1] = {multipass};
  // An instance that did not start is freed without Done.
  if (h264OutVideoInit(enc, &out.table, init_options, multipass != nullptr ? ext : nullptr) != 0) {
    h264OutVideoFree(enc);
    close_output();
    return "the encoder could not start" + (g_log.errors.empty() ? std::string() : ": " + g_log.errors.front());
  }
  const long long total = a.frames > 0 ? a.frames : estimate_frames(a.input, reader);
  const bool tty = show_progress && a.progress && ::isatty(STDERR_FILENO) != 0;
  const double fps_in = static_cast<double>(f.rate_num) / f.rate_den;
  const auto start = std::chrono::steady_clock::now();
  auto last_print = start;
  std::vector<uint8_t> planar;
  PackedFrame packed;
  long long put = 0;
  // put counts accepted pictures only; a limit of 0 runs to the end of the input.
  while (a.frames == 0 || put < a.frames) {
    // False means either the end or a read fault. Both leave the loop, and error, empty after a
    // clean end, decides later which it was.
    if (!reader.read(&planar, &error)) break;
    frame_pack(f, planar, &packed);
    // Emptied for each picture, so a refusal quotes messages about that picture.
    g_log.errors.clear();
    if (h264OutVideoPutFrame(enc, packed.bytes.data(), packed.line_size, static_cast<uint32_t>(f.width),
                             static_cast<uint32_t>(f.height), packed.fourcc, 0, nullptr) != 0) {
      error = "picture " + std::to_string(put) + " (" + fourcc_text(packed.fourcc) + ") refused" +
              (g_log.errors.empty() ? std::string() : ": " + g_log.errors.front());
      break;
    }
    ++put;
    const auto now = std::chrono::steady_clock::now();
    // The first picture is shown at once, later ones at most every 250 ms, so printing does not
    // slow a fast encode.
    if (tty && (put == 1 || now - last_print >= std::chrono::milliseconds(250))) {
      last_print = now;
      const double t = std::chrono::duration<double>(now - start).count();
      const double rate = t > 0 ? put / t : 0;
      // Mean size of a picture times the input rate: 250000 bytes after 50 pictures at 25 fps is
      // 1000 kbit/s.
      const double kbit = put > 0 ? out.bytes * 8.0 * fps_in / put / 1000.0 : 0;
      std::fprintf(stderr, "\r%lld%s frames  %.1f fps  %.1f kbit/s  ETA %s  ", put,
                   total > 0 ? ("/" + std::to_string(total)).c_str() : "", rate, kbit,
                   total > put && rate > 0 ? clock_text((total - put) / rate).c_str() : "--:--:--");
      std::fflush(stderr);
    }
  }
  if (tty) std::fprintf(stderr, "\r%80s\r", "");
  // Tells Done whether the session ends normally or is being abandoned.
  const bool aborting = !error.empty() || out.failed;
  // Reset before Done so that the figures kept are those of this session; after two passes they
  // describe the second.
  g_log.have_psnr = false;
  // Done runs after a failure as well, but its own failure is reported only if there is no earlier
  // reason to keep.
  if (h264OutVideoDone(enc, aborting ? 1 : 0) != 0 && error.empty())
    error = "the encoder failed to finish" + (g_log.errors.empty() ? std::string() : ": " + g_log.errors.front());
  h264OutVideoFree(enc);
  // Must come before the test of out.failed, because closing can set it.
  close_output();
  if (error.empty() && out.failed) error = "cannot write '" + a.output + "'";
  if (error.empty() && put == 0) error = "the input holds no picture";
  result->frames = put;
  result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result->bytes = out.bytes;
  return error;
}

}  // namespace

const char* encode_usage() { return kUsage; }

int run_encode(int argc, char** argv) {
  // Help is recognised only as the sole argument; beside others it is refused as an unknown
  // option.
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  EncodeArgs a;
  std::string why = parse_args(argc, argv, &a);
  if (!why.empty()) return fail(2, why);
  // The log outlives a call, so a run starts from an empty one.
  g_log = HostLog();
  g_log.verbose = a.verbose;
  // The input's format, and whether the library can take its pictures.
  VideoFormat format;
  {
    VideoReader probe;
    if (!probe.open(a.input, a.raw ? &a.raw_format : nullptr, &why)) return fail(2, a.input + ": " + why);
    format = probe.format();
  }
  // Tested before the record is built and before any output file is created.
  why = frame_pack_supported(format);
  if (!why.empty()) return fail(2, a.input + ": " + why);
  EncoderSettings record;
  why = build_record(a, format, &record);
  if (!why.empty()) return fail(2, why);

  PassResult result;
  if (a.rc == RateMode::kTwoPass) {
    MemoryMultipass mp;
    // The statistics object takes part through these two callbacks only; coded bytes go through
    // the separate FileStream of encode_pass.
    mp.table.aux_info = multipass_aux;
    mp.table.finish = multipass_finish;
    PassResult first;
    // Writes no output: the coded bytes are counted and dropped, and mp.stats is what remains of
    // the pass.
    why = encode_pass(a, record, 0x900, &mp, false, true, &first);
    if (!why.empty()) return fail(1, "first pass: " + why);
    // Without records the second pass would have nothing to read back.
    if (mp.stats.empty()) return fail(1, "first pass: the encoder left no statistics");
    mp.have_stats = true;
    why = encode_pass(a, record, 0xF00, &mp, true, true, &result);
    if (!why.empty()) return fail(1, "second pass: " + why);
    // Frames and bytes come from the second pass, the time from both: 300 frames in 10 s and 12 s
    // are reported as 13.6 fps.
    result.seconds += first.seconds;
  } else {
    why = encode_pass(a, record, 0, nullptr, true, true, &result);
    if (!why.empty()) return fail(1, why);
  }
  const double fps_in = static_cast<double>(format.rate_num) / format.rate_den;
  const double kbit = result.frames > 0 ? result.bytes * 8.0 * fps_in / result.frames / 1000.0 : 0;
  // When the coded stream itself goes to standard output, the summary must not mix with it.
  std::FILE* summary = a.output == "-" ? stderr : stdout;
  std::fprintf(summary, "encoded %lld frames (%dx%d %s %d-bit) in %.2f s, %.1f fps, %llu bytes, %.1f kbit/s",
               result.frames, format.width, format.height, format.chroma == 2 ? "4:2:2" : "4:2:0", format.bit_depth,
               result.seconds, result.seconds > 0 ? result.frames / result.seconds : 0.0,
               static_cast<unsigned long long>(result.bytes), kbit);
  if (g_log.have_psnr)
    std::fprintf(summary, ", PSNR Y %.2f U %.2f V %.2f dB", g_log.psnr[0], g_log.psnr[1], g_log.psnr[2]);
  std::fprintf(summary, "\n");
  if (a.output != "-") std::fprintf(summary, "wrote %s (play it with: ffplay %s  or  mpv %s)\n", a.output.c_str(),
                                    a.output.c_str(), a.output.c_str());
  return 0;
}

// argv[0] is the output path and the rest are pairs of option and value. Nothing is written until
// all pairs have been accepted.
int run_clip(int argc, char** argv) {
  if (argc < 1) return fail(2, "clip needs an output file");
  ClipFormat f;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Tested before the name is looked at, since each option here takes a value; an unknown option
    // in last place is therefore reported as lacking one.
    if (i + 1 >= argc) return fail(2, "option " + arg + " needs a value");
    const char* v = argv[++i];
    long long n = 0;
    if (arg == "--size") {
      if (!parse_size(v, &f.width, &f.height)) return fail(2, "--size takes WIDTHxHEIGHT, got '" + std::string(v) + "'");
    } else if (arg == "--frames") {
      if (!parse_number(v, 1, 100000, &n)) return fail(2, "--frames takes 1..100000, got '" + std::string(v) + "'");
      f.frames = static_cast<int32_t>(n);
    } else if (arg == "--fps") {
      if (!parse_rate(v, &f.rate_num, &f.rate_den)) return fail(2, "--fps takes N or N/D, got '" + std::string(v) + "'");
    } else if (arg == "--chroma") {
      if (std::strcmp(v, "420") != 0 && std::strcmp(v, "422") != 0) return fail(2, "--chroma takes 420 or 422");
      // Only "420" and "422" get this far, so the last digit alone separates code 1 from code 2.
      f.chroma = v[1] == '2' && v[2] == '0' ? 1 : 2;
    } else if (arg == "--depth") {
      if (!parse_number(v, 8, 10, &n) || n == 9) return fail(2, "--depth takes 8 or 10");
      f.bit_depth = static_cast<int32_t>(n);
    } else {
      return fail(2, "unknown option '" + arg + "'");
    }
  }
  const std::string why = clip_write_y4m(f, argv[0]);
  if (!why.empty()) return fail(1, why);
  return 0;
}
