// One encode through the exports for the whole-encoder benchmarks: New, Init, PutFrame of every
// I420 picture of a clip, Done and Free, into an output stream that keeps only the byte count.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "enc_avc.h"

namespace bench_export {

struct CountingStream {
  OutputStream table;
  std::vector<unsigned char> space;
  uint64_t bytes = 0;
};

inline void* request(OutputStream* s, uint32_t n) {
  auto* c = reinterpret_cast<CountingStream*>(s);
  if (c->space.size() < n) c->space.resize(n);
  return c->space.data();
}
inline void confirm(OutputStream* s, uint32_t n) { reinterpret_cast<CountingStream*>(s)->bytes += n; }
inline int32_t chunk_size(OutputStream*, const void*, uint32_t) { return 1 << 24; }
inline int32_t aux_info(OutputStream*, void*, uint32_t, void*, uint32_t) { return 0; }
inline int quiet(const char*, ...) { return 0; }
inline HostFunction resources(const char* name) {
  if (std::strcmp(name, "inf_printf") == 0 || std::strcmp(name, "wrn_printf") == 0 ||
      std::strcmp(name, "err_printf") == 0)
    return reinterpret_cast<HostFunction>(quiet);
  return nullptr;
}

// Encodes the clip with the settings; null, or what failed. `bytes` receives the stream size.
inline const char* encode_clip(const EncoderSettings& s, const std::vector<std::vector<unsigned char>>& clip,
                               int width, int height, uint64_t* bytes) {
  EncoderInstance* e = h264OutVideoNew(resources, &s);
  if (e == nullptr) return "the settings were refused";
  CountingStream out;
  out.table = OutputStream{};
  out.table.request = request;
  out.table.confirm = confirm;
  out.table.chunk_size = chunk_size;
  out.table.aux_info = aux_info;
  if (h264OutVideoInit(e, &out.table, 0, nullptr) != 0) {
    h264OutVideoFree(e);
    return "Init failed";
  }
  for (const auto& p : clip)
    h264OutVideoPutFrame(e, p.data(), uint32_t(width), width, height, 0x30323449u /* I420 */, 0, nullptr);
  h264OutVideoDone(e, 0);
  h264OutVideoFree(e);
  *bytes = out.bytes;
  return nullptr;
}

}  // namespace bench_export
