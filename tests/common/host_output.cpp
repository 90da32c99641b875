/*
 * Stands in for the host of an encoder: callbacks gather its output in one byte vector and its
 * time stamps in a list. Each callback casts the stream pointer back to the CollectedOutput whose
 * first member is the callback table. A request lengthens the vector and a confirm trims it, so
 * each confirm must follow its own request.
 */
#include "common/host_output.h"

#include <cstring>

namespace {

void* output_request(OutputStream* stream, uint32_t bytes) {
  CollectedOutput* c = reinterpret_cast<CollectedOutput*>(stream);
  // With 100 bytes held, a request for 50 grows the vector to 150; confirming 20 cuts it to 120.
  c->pending = c->bytes.size();
  c->bytes.resize(c->pending + bytes);
  return c->bytes.data() + c->pending;
}
void output_confirm(OutputStream* stream, uint32_t bytes) {
  CollectedOutput* c = reinterpret_cast<CollectedOutput*>(stream);
  c->bytes.resize(c->pending + bytes);
}
int32_t output_chunk(OutputStream*, const void*, uint32_t) { return 1 << 20; }
// The time-stamp side record (id 0xf0001, 32 bytes) follows each unit: length at 0, pts at 24.
int32_t output_aux(OutputStream* stream, void*, uint32_t id, void* data, uint32_t bytes) {
  CollectedOutput* c = reinterpret_cast<CollectedOutput*>(stream);
  if (id == 0xf0001 && bytes == 32 && data != nullptr) {
    uint32_t length;
    int64_t pts;
    std::memcpy(&length, static_cast<uint8_t*>(data), 4);
    std::memcpy(&pts, static_cast<uint8_t*>(data) + 24, 8);
    c->units.emplace_back(length, pts);
  }
  return 0;
}

int quiet(const char*, ...) { return 0; }

}  // namespace

CollectedOutput::CollectedOutput() : table{} {
  table.request = output_request;
  table.confirm = output_confirm;
  table.chunk_size = output_chunk;
  table.aux_info = output_aux;
}

HostFunction quiet_resources(const char* name) {
  if (std::strcmp(name, "inf_printf") == 0 || std::strcmp(name, "err_printf") == 0 ||
      std::strcmp(name, "wrn_printf") == 0)
    return reinterpret_cast<HostFunction>(quiet);
  return nullptr;
}
