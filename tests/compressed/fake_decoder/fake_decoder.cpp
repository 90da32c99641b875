// A stand-in H.264 decoder library for the tests of the decoder loading and feed loop. It
// decodes nothing: every unit it is fed in full becomes one picture of a known pattern, and a
// unit holding an end of sequence or end of stream NAL unit ends its stream. Its
// behaviour is set by the environment variable FAKE_DECODER_SCRIPT, read when the decoder is
// created: ';'-separated items
//   create=null      the entry point returns no object
//   feed=null        the object has no feed function (control=null: no control function)
//   take=N           a feed call takes at most N bytes
//   stall_after=N    after N bytes in total, feed takes nothing and no picture comes
//   early            a picture is ready after the first bytes of a unit are taken
//   idle_ready       a picture is always ready, and feed takes nothing
//   sizes=WxH,...    picture sizes in turn (the last one stays); default 16x16
//   eos_after=K      end of stream once K pictures were fetched
//   size_null        the size request gives no pointer
//   overtake         feed claims one byte more than it was given
// Calls are counted in a log that the tests read through fake_decoder_log().
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fake_log.h"
#include "input/decoder_library.h"

namespace {

struct FakeScript {
  bool create_null, feed_null, control_null, early, idle_ready, size_null, overtake;
  uint32_t take;
  uint32_t stall_after;
  uint32_t eos_after;
  int32_t sizes[16][2];
  uint32_t size_count;
};

struct FakeDecoder {
  DecoderObject object;
  FakeScript script;
  bool picture_pending;
  bool end_seen;
  bool unit_pictured;             // "early": this unit gave its picture already
  const uint8_t* next_expected;   // where the rest of the unit being fed would start
  uint32_t zeros;                 // start-code scan over the bytes taken, across calls
  bool after_start_code;
  int32_t size[2];
};

FakeLog g_log;
[[maybe_unused]] FakeDecoder g_decoder;

uint32_t number(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 10)); }

[[maybe_unused]] void parse_script(FakeScript* s) {
  std::memset(s, 0, sizeof(*s));
  s->take = 0xFFFFFFFFu;
  s->stall_after = 0xFFFFFFFFu;
  s->eos_after = 0xFFFFFFFFu;
  const char* env = std::getenv("FAKE_DECODER_SCRIPT");
  if (env == nullptr) env = "";
  char text[512];
  std::strncpy(text, env, sizeof(text) - 1);
  text[sizeof(text) - 1] = '\0';
  for (char* item = std::strtok(text, ";"); item != nullptr; item = std::strtok(nullptr, ";")) {
    if (std::strcmp(item, "create=null") == 0) s->create_null = true;
    else if (std::strcmp(item, "feed=null") == 0) s->feed_null = true;
    else if (std::strcmp(item, "control=null") == 0) s->control_null = true;
    else if (std::strcmp(item, "early") == 0) s->early = true;
    else if (std::strcmp(item, "idle_ready") == 0) s->idle_ready = true;
    else if (std::strcmp(item, "size_null") == 0) s->size_null = true;
    else if (std::strcmp(item, "overtake") == 0) s->overtake = true;
    else if (std::strncmp(item, "take=", 5) == 0) s->take = number(item + 5);
    else if (std::strncmp(item, "stall_after=", 12) == 0) s->stall_after = number(item + 12);
    else if (std::strncmp(item, "eos_after=", 10) == 0) s->eos_after = number(item + 10);
    else if (std::strncmp(item, "sizes=", 6) == 0) {
      char* p = item + 6;
      while (*p != '\0' && s->size_count < 16) {
        char* end = nullptr;
        s->sizes[s->size_count][0] = static_cast<int32_t>(std::strtol(p, &end, 10));
        if (*end != 'x') break;
        s->sizes[s->size_count][1] = static_cast<int32_t>(std::strtol(end + 1, &end, 10));
        ++s->size_count;
        if (*end != ',') break;
        p = end + 1;
      }
    }
  }
  if (s->size_count == 0) {
    s->sizes[0][0] = 16;
    s->sizes[0][1] = 16;
    s->size_count = 1;
  }
}

void current_size(FakeDecoder* d) {
  const uint32_t i = g_log.pictures_fetched < d->script.size_count ? g_log.pictures_fetched
                                                                   : d->script.size_count - 1;
  d->size[0] = d->script.sizes[i][0];
  d->size[1] = d->script.sizes[i][1];
}

[[maybe_unused]] uint32_t fake_feed(DecoderObject* object, const uint8_t* bytes, uint32_t count) {
  auto* d = reinterpret_cast<FakeDecoder*>(object);
  ++g_log.feed_calls;
  if (d->script.idle_ready || g_log.bytes_taken >= d->script.stall_after) return 0;
  uint32_t take = count < d->script.take ? count : d->script.take;
  if (g_log.bytes_taken + take > d->script.stall_after) take = d->script.stall_after - g_log.bytes_taken;
  g_log.bytes_taken += take;
  // A unit is fed from its start, and its rest from where the last call stopped.
  const bool new_unit = bytes != d->next_expected;
  d->next_expected = bytes + take;
  if (new_unit) d->unit_pictured = false;
  bool end = false;
  for (uint32_t i = 0; i < take; ++i) {
    if (d->after_start_code) {
      const uint32_t type = bytes[i] & 0x1Fu;
      if (type == 10 || type == 11) end = true;
      d->after_start_code = false;
    }
    if (bytes[i] == 1 && d->zeros >= 2) d->after_start_code = true;
    d->zeros = bytes[i] == 0 ? d->zeros + 1 : 0;
  }
  if (end) {
    d->end_seen = true;
  } else if (!d->unit_pictured && (take == count || (d->script.early && take != 0))) {
    d->picture_pending = true;
    d->unit_pictured = true;
  }
  return d->script.overtake ? count + 1 : take;
}

void write_picture(FakeDecoder* d, DecodedPictureRecord* r) {
  const int32_t w = d->size[0], h = d->size[1];
  const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint32_t pic = g_log.pictures_fetched;
  // Like a real decoder, the picture is written at its own size into the planes it was given.
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) r->luma[y * r->luma_stride + x] = static_cast<uint8_t>(x + 2 * y + 7 * pic);
  }
  for (int32_t y = 0; y < ch; ++y) {
    for (int32_t x = 0; x < cw; ++x) {
      r->cb[y * r->cb_stride + x] = static_cast<uint8_t>(0x40 + pic);
      r->cr[y * r->cr_stride + x] = static_cast<uint8_t>(0xC0 + pic);
    }
  }
}

[[maybe_unused]] uint32_t fake_control(DecoderObject* object, uint32_t argument, uint32_t code, void* buffer, uint32_t size) {
  auto* d = reinterpret_cast<FakeDecoder*>(object);
  if (g_log.control_count < 64) g_log.controls[g_log.control_count] = code;
  ++g_log.control_count;
  switch (code) {
    case kDecoderConfigure:
      if (buffer != nullptr && size >= sizeof(g_log.configure)) std::memcpy(g_log.configure, buffer, sizeof(g_log.configure));
      return 0;
    case kDecoderPoll: {
      uint32_t status = 0;
      if (g_log.pictures_fetched >= d->script.eos_after) return kDecoderStatusEnd;
      if (g_log.bytes_taken != 0 || d->script.idle_ready) status |= kDecoderStatusSizeKnown;
      if (d->picture_pending || d->script.idle_ready) status |= kDecoderStatusPictureReady;
      else if (d->end_seen) status |= kDecoderStatusEnd;
      return status;
    }
    case kDecoderGetSize: {
      current_size(d);
      void* p = d->script.size_null ? nullptr : static_cast<void*>(d->size);
      if (buffer != nullptr && size >= sizeof(p)) std::memcpy(buffer, &p, sizeof(p));
      return 0;
    }
    case kDecoderBufferReady:
      g_log.buffer_ready_argument = argument;
      return 0;
    case kDecoderFetch:
      current_size(d);
      write_picture(d, static_cast<DecodedPictureRecord*>(buffer));
      d->picture_pending = false;
      ++g_log.pictures_fetched;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

extern "C" {

#ifndef FAKE_DECODER_NO_ENTRY
__attribute__((visibility("default"))) DecoderObject* lumoro_create(void*, void*, void*) {
  std::memset(&g_log, 0, sizeof(g_log));
  std::memset(&g_decoder, 0, sizeof(g_decoder));
  parse_script(&g_decoder.script);
  if (g_decoder.script.create_null) return nullptr;
  g_decoder.object.feed = g_decoder.script.feed_null ? nullptr : fake_feed;
  g_decoder.object.control = g_decoder.script.control_null ? nullptr : fake_control;
  return &g_decoder.object;
}
#endif

__attribute__((visibility("default"))) const void* fake_decoder_log() { return &g_log; }

}  // extern "C"
