/*
 * Reads uncompressed video one picture at a time from a y4m stream or a headerless raw file.
 * Opening ends in recognise(), which uses the first bytes to choose the mode and settles the
 * format that read() later takes its picture size from. In y4m mode read() consumes a FRAME line
 * before each picture; in raw mode it first drains the bytes that recognition had to take. Input
 * is only read forward, never rewound, so pipes work too. A reader must be opened successfully
 * before read() can deliver anything.
 */
#include "y4m_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Fails without touching `out`. The range test runs on the wide value, before the narrowing cast,
// and text left after the digits is refused: "640x" stops at 'x'.
bool parse_int(const std::string& text, int64_t lo, int64_t hi, int32_t* out) {
  if (text.empty()) return false;
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != 0 || errno == ERANGE || v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Splits at the first colon, so "1:2:3" fails when "2:3" is parsed as a number. `num` may already
// be written when `den` fails.
bool parse_ratio(const std::string& text, int32_t* num, int32_t* den, bool allow_zero) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const int64_t lo = allow_zero ? 0 : 1;
  return parse_int(text.substr(0, colon), lo, std::numeric_limits<int32_t>::max(), num) &&
         parse_int(text.substr(colon + 1), lo, std::numeric_limits<int32_t>::max(), den);
}

struct ColourSpace {
  const char* tag;
  int32_t chroma;
  int32_t depth;
};
// Tags are matched whole, so "420" does not catch "420p10" and the order of entries is free.
constexpr ColourSpace kColourSpaces[] = {
    {"420jpeg", 1, 8}, {"420paldv", 1, 8}, {"420mpeg2", 1, 8}, {"420", 1, 8},     {"422", 2, 8},
    {"444", 3, 8},     {"mono", 0, 8},     {"420p10", 1, 10},  {"422p10", 2, 10}, {"444p10", 3, 10},
    {"mono10", 0, 10}, {"420p9", 1, 9},    {"422p9", 2, 9},    {"420p12", 1, 12}, {"422p12", 2, 12},
};

}  // namespace

std::string y4m_parse_header(const std::string& line, VideoFormat* f) {
  static const char kMagic[] = "YUV4MPEG2";
  if (line.compare(0, sizeof kMagic - 1, kMagic) != 0 ||
      (line.size() > sizeof kMagic - 1 && line[sizeof kMagic - 1] != ' ')) {
    return "not a YUV4MPEG2 stream";
  }
  // Parsing fills a local copy, so a refused header leaves `*f` unchanged. Absent tags keep the
  // struct defaults, such as 25:1 and 8-bit 4:2:0.
  VideoFormat v;
  // Zero marks a size not yet seen; parse_int accepts sides from 1 only, so the check after the
  // loop is unambiguous.
  v.width = v.height = 0;
  size_t at = sizeof kMagic - 1;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) break;
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const char tag = line[at];
    // For "W640" at offset 10, `end` is 14 and the value is the 3 characters from offset 11. A
    // bare "W" gives an empty value, which parse_int refuses.
    const std::string value = line.substr(at + 1, end - at - 1);
    at = end;
    switch (tag) {
      case 'W':
        if (!parse_int(value, 1, kVideoMaxSide, &v.width)) return "bad picture width '" + value + "'";
        break;
      case 'H':
        if (!parse_int(value, 1, kVideoMaxSide, &v.height)) return "bad picture height '" + value + "'";
        break;
      case 'F':
        if (!parse_ratio(value, &v.rate_num, &v.rate_den, false)) return "bad frame rate '" + value + "'";
        break;
      case 'A':
        if (!parse_ratio(value, &v.sar_num, &v.sar_den, true)) return "bad aspect ratio '" + value + "'";
        break;
      case 'I':
        if (value.size() != 1 || std::strchr("ptbm?", value[0]) == nullptr) return "bad interlacing '" + value + "'";
        // VideoFormat has no value for 'm', so it is folded into unknown.
        v.interlace = value[0] == 'm' ? '?' : value[0];
        break;
      case 'C': {
        bool known = false;
        for (const ColourSpace& c : kColourSpaces) {
          if (value == c.tag) {
            v.chroma = c.chroma;
            v.bit_depth = c.depth;
            known = true;
            break;
          }
        }
        if (!known) return "unsupported colour space '" + value + "'";
        break;
      }
      default:
        break;  // 'X' comments and parameters of later versions are ignored
    }
  }
  if (v.width == 0 || v.height == 0) return "the header names no picture size";
  *f = v;
  return "";
}

void video_chroma_size(const VideoFormat& f, int32_t* width, int32_t* height) {
  int32_t w = 0, h = 0;
  switch (f.chroma) {
    // Odd sides round up so the last column or row still has chroma: 5x5 luma gives 3x3.
    case 1: w = (f.width + 1) / 2; h = (f.height + 1) / 2; break;
    case 2: w = (f.width + 1) / 2; h = f.height; break;
    case 3: w = f.width; h = f.height; break;
    default: break;
  }
  if (width) *width = w;
  if (height) *height = h;
}

size_t video_frame_bytes(const VideoFormat& f) {
  // These bounds also cap the result: 16384x16384 in 4:4:4 at 16 bits is 1610612736 bytes, which
  // fits even a 32-bit size_t.
  if (f.width < 1 || f.height < 1 || f.width > kVideoMaxSide || f.height > kVideoMaxSide) return 0;
  if (f.chroma < 0 || f.chroma > 3 || f.bit_depth < 8 || f.bit_depth > 16) return 0;
  int32_t cw = 0, ch = 0;
  video_chroma_size(f, &cw, &ch);
  const size_t bytes_per_sample = f.bit_depth > 8 ? 2 : 1;
  // 1920x1080 4:2:0 at 10 bits: (2073600 + 2 * 960 * 540) * 2 = 6220800.
  return (static_cast<size_t>(f.width) * f.height + 2 * static_cast<size_t>(cw) * ch) * bytes_per_sample;
}

VideoReader::~VideoReader() {
  if (file_ != nullptr && owns_file_) std::fclose(file_);
}

// On false, `line` keeps what was read so far; read() relies on this to tell a clean end from a
// cut line.
bool VideoReader::read_line(std::string* line, bool* too_long) {
  line->clear();
  *too_long = false;
  for (;;) {
    const int c = std::fgetc(file_);
    if (c == EOF) return false;
    if (c == '\n') return true;
    // Tested after the line feed, so a line of exactly kY4mMaxLine characters passes.
    if (line->size() >= kY4mMaxLine) {
      *too_long = true;
      return false;
    }
    line->push_back(static_cast<char>(c));
  }
}

bool VideoReader::open(const std::string& path, const VideoFormat* raw, std::string* error) {
  error->clear();
  if (path == "-") return attach(stdin, false, raw, error);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  // No fclose is needed when recognition fails, because attach() has then closed the file it owns.
  if (attach(f, true, raw, error)) return true;
  *error = path + ": " + *error;
  return false;
}

bool VideoReader::attach(std::FILE* file, bool owns, const VideoFormat* raw, std::string* error) {
  error->clear();
  if (file_ != nullptr || file == nullptr) {
    *error = file == nullptr ? "no input" : "reader already open";
    return false;
  }
  file_ = file;
  owns_file_ = owns;
  if (recognise(raw, error)) return true;
  if (owns_file_) std::fclose(file_);
  // Back to the unopened state, so the reader can be given another input and the destructor does
  // not close the file twice.
  file_ = nullptr;
  return false;
}

bool VideoReader::recognise(const VideoFormat* raw, std::string* error) {
  // The first ten bytes decide between y4m and raw; a raw file keeps them as picture bytes.
  char head[10];
  const size_t got = std::fread(head, 1, sizeof head, file_);
  if (got == sizeof head && std::memcmp(head, "YUV4MPEG2 ", sizeof head) == 0) {
    std::string rest;
    bool too_long = false;
    if (!read_line(&rest, &too_long)) {
      *error = too_long ? "y4m header line too long" : "y4m header not terminated";
      return false;
    }
    // The ten bytes are already consumed, so they are put back in front of the rest of the line
    // for the parser.
    const std::string e = y4m_parse_header(std::string(head, sizeof head) + rest, &format_);
    if (!e.empty()) {
      *error = "y4m: " + e;
      return false;
    }
    y4m_ = true;
    return true;
  }
  if (raw == nullptr) {
    *error = "the input is not a y4m file: give the raw picture size and format";
    return false;
  }
  // A size of 0 doubles as the validity test, so read() never works with an invalid raw format.
  if (video_frame_bytes(*raw) == 0) {
    *error = "raw input: invalid picture size or format";
    return false;
  }
  format_ = *raw;
  y4m_ = false;
  // May hold fewer than ten bytes; an empty raw file opens successfully and the first read()
  // reports the end.
  pending_.assign(head, got);
  return true;
}

bool VideoReader::read(std::vector<uint8_t>* frame, std::string* error) {
  error->clear();
  if (file_ == nullptr) {
    *error = "reader not open";
    return false;
  }
  const size_t bytes = video_frame_bytes(format_);
  if (y4m_) {
    std::string line;
    bool too_long = false;
    if (!read_line(&line, &too_long)) {
      // No bytes before the end means the stream stopped between pictures, so the error stays
      // empty.
      if (too_long) *error = "y4m frame header too long";
      else if (!line.empty()) *error = "y4m frame header not terminated";
      return false;
    }
    // Parameters after "FRAME " are accepted and ignored.
    if (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ')) {
      *error = "y4m: expected FRAME, got '" + line.substr(0, 16) + "'";
      return false;
    }
  }
  frame->resize(bytes);
  size_t filled = 0;
  if (!pending_.empty()) {
    // A picture can be smaller than the bytes held: 2x2 4:2:0 takes 6 of 10, leaving 4 for the
    // next call.
    filled = pending_.size() < bytes ? pending_.size() : bytes;
    std::memcpy(frame->data(), pending_.data(), filled);
    pending_.erase(0, filled);
  }
  filled += std::fread(frame->data() + filled, 1, bytes - filled, file_);
  if (filled == bytes) return true;
  // Zero bytes is a normal end for raw input, but in y4m a FRAME line has already promised a
  // picture.
  if (filled != 0 || y4m_) *error = "truncated picture at the end of the input";
  return false;
}
