// Picture input of the command-line host: YUV4MPEG2 (.y4m) files and raw planar YUV files, read
// one picture at a time as planar samples (8-bit samples as bytes, deeper samples as 16-bit
// little-endian words), Y then Cb then Cr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct VideoFormat {
  int32_t width = 0;
  int32_t height = 0;
  int32_t chroma = 1;     // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int32_t bit_depth = 8;  // 8..16
  int32_t rate_num = 25;  // frame rate as a fraction
  int32_t rate_den = 1;
  int32_t sar_num = 0;    // sample aspect ratio; 0:0 unknown
  int32_t sar_den = 0;
  char interlace = 'p';   // 'p' progressive, 't' top field first, 'b' bottom field first, '?' unknown
};

// Largest picture side the reader accepts, and the longest header or frame line.
inline constexpr int32_t kVideoMaxSide = 16384;
inline constexpr size_t kY4mMaxLine = 1024;

// Parses a stream header line (without its line feed) into `f`. Returns "" or the reason the
// header is refused (not YUV4MPEG2, a missing or out-of-range size, an unknown colour space, a
// malformed rate or aspect ratio).
std::string y4m_parse_header(const std::string& line, VideoFormat* f);

// Bytes of one picture of the format: 0 for a format that is not valid.
size_t video_frame_bytes(const VideoFormat& f);

// Chroma plane size of the format in samples (0 for monochrome).
void video_chroma_size(const VideoFormat& f, int32_t* width, int32_t* height);

class VideoReader {
 public:
  VideoReader() = default;
  ~VideoReader();
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;

  // Opens a file: y4m when it starts with "YUV4MPEG2 ", otherwise raw planar pictures of
  // `raw` (required then). "-" reads standard input. False with the reason in `error`.
  bool open(const std::string& path, const VideoFormat* raw, std::string* error);
  // The same over an open file; the reader closes it when `owns` is set.
  bool attach(std::FILE* file, bool owns, const VideoFormat* raw, std::string* error);
  // Reads the next picture into `frame` (resized to video_frame_bytes). False at the end of the
  // input (error empty) or on a malformed frame or a truncated picture (error set).
  bool read(std::vector<uint8_t>* frame, std::string* error);
  const VideoFormat& format() const { return format_; }
  bool is_y4m() const { return y4m_; }

 private:
  // Reads one line up to its line feed (not stored); false at the end, on a read error or for
  // a line longer than kY4mMaxLine.
  bool read_line(std::string* line, bool* too_long);
  // Reads the start of the attached file: y4m header, or raw pictures of `raw`.
  bool recognise(const VideoFormat* raw, std::string* error);

  std::FILE* file_ = nullptr;
  bool owns_file_ = false;
  bool y4m_ = false;
  VideoFormat format_;
  std::string pending_;  // bytes read ahead while recognising a raw file
};
