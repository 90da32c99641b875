// Host pictures through h264OutVideoPutFrame: FOURCC, sizes, line size and frame options from
// the input, each picture in a buffer as large as its size and line size say; then flush. A
// put may be refused, but nothing may read outside the picture or crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "enc_avc.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint32_t take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && n > 0; ++i, --n) v |= uint32_t(*p++) << (8 * i);
    return v;
  }
};

struct NullStream {
  OutputStream table;
  std::vector<unsigned char> space;
};

void* request(OutputStream* s, uint32_t n) {
  auto* c = reinterpret_cast<NullStream*>(s);
  if (n > (1u << 24)) return nullptr;
  if (c->space.size() < n) c->space.resize(n);
  return c->space.data();
}
void confirm(OutputStream*, uint32_t) {}
int32_t chunk_size(OutputStream*, const void*, uint32_t) { return 1 << 20; }
int32_t aux_info(OutputStream*, void*, uint32_t, void*, uint32_t) { return 0; }
int quiet(const char*, ...) { return 0; }
HostFunction resources(const char* name) {
  if (std::strcmp(name, "inf_printf") == 0 || std::strcmp(name, "wrn_printf") == 0 ||
      std::strcmp(name, "err_printf") == 0)
    return reinterpret_cast<HostFunction>(quiet);
  return nullptr;
}

constexpr uint32_t cc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Bytes per pixel of the first plane (times 4, so that v210 fits), and the planes' total
// factor (times 4) over width x height bytes.
struct Layout {
  uint32_t fourcc;
  uint32_t row_bytes_x4;  // per pixel x 4
  uint32_t rows_factor_x2;  // rows of all planes x 2 per picture row (planar 4:2:0: 3)
};
constexpr Layout kLayouts[] = {
    {cc("YV12"), 4, 3},  {cc("I420"), 4, 3},  {cc("YUY2"), 8, 2},  {cc("UYVY"), 8, 2},
    {cc("VUYA"), 16, 2}, {cc("BGR3"), 12, 2}, {cc("BGR4"), 16, 2}, {cc("R24C"), 12, 2},
    {cc("R32C"), 16, 2}, {cc("v210"), 11, 2}, {cc("Y32F"), 64, 2}, {cc("B32F"), 64, 2},
    {cc("I422"), 4, 4},  {cc("I444"), 4, 6},  {cc("H264"), 4, 2},  {cc("YVYU"), 8, 2},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  h264OutVideoPerformance(&s, 0, int32_t(in.take(1) % 16));
  s.def_horizontal_size = 16 * int32_t(1 + in.take(1) % 4);
  s.def_vertical_size = 16 * int32_t(1 + in.take(1) % 4);
  s.bit_rate_mode = 1;
  s.num_threads = 1;
  EncoderInstance* e = h264OutVideoNew(resources, &s);
  if (e == nullptr) return 0;
  NullStream out;
  out.table = OutputStream{};
  out.table.request = request;
  out.table.confirm = confirm;
  out.table.chunk_size = chunk_size;
  out.table.aux_info = aux_info;
  if (h264OutVideoInit(e, &out.table, 0, nullptr) != 0) {
    h264OutVideoFree(e);
    return 0;
  }
  uint32_t words[4] = {0, 0, 0, 0};
  const int pictures = int(in.take(1) % 6);
  for (int k = 0; k < pictures && in.n > 0; ++k) {
    const Layout& l = kLayouts[in.take(1) % (sizeof kLayouts / sizeof kLayouts[0])];
    const uint32_t w = in.take(1) % 96;
    const uint32_t h = in.take(1) % 96;
    const uint32_t pad = in.take(1) % 8;
    const uint32_t line = (w * l.row_bytes_x4 + 3) / 4 + pad - (pad == 7 ? 8 : 0);  // sometimes short
    const uint32_t options = in.take(4) & (0x40000000u | 0x80000000u | 0x1000000u | 0x1000u);
    words[0] = in.take(1);
    words[1] = in.take(1) % 12;
    void* ext[4] = {&words[0], &words[1], &words[1], words};
    // Room for every plane at this line size (chroma planes are never wider than luma rows).
    const size_t bytes = size_t(line < (1u << 20) ? line : 0) * h * l.rows_factor_x2 / 2 + 64;
    std::vector<uint8_t> picture(bytes);
    for (size_t i = 0; i < bytes; ++i) picture[i] = in.n > 0 ? uint8_t(in.take(1)) : uint8_t(i * 31);
    h264OutVideoPutFrame(e, picture.data(), line, w, h, l.fourcc, options, ext);
  }
  h264OutVideoFlush(e, int32_t(in.take(1) & 1));
  h264OutVideoDone(e, 0);
  h264OutVideoFree(e);
  return 0;
}
