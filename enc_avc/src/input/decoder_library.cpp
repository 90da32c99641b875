/*
 * Loads a decoder from a shared library and drives it through the feed and control functions of
 * the object it creates. pt_decoder_init must come first, then pt_load_decoder, then
 * pt_decode_step over and over, and pt_unload_decoder at the end. Each step feeds bytes, polls the
 * status, fits the picture buffer to the reported size and describes a finished picture in
 * d->picture. The session owns both the library and that buffer. Failures return -1 with the
 * reason in d->error.
 */
#include "input/decoder_library.h"

#include <cstdio>
#include <cstring>

#include "common/aligned_alloc.h"

namespace {

// Pictures a decoder may hand out in a row without taking a byte: the frames of a full
// decoded picture buffer (16) as fields.
constexpr uint32_t kMaxIdlePictures = 32;

// Keeps the built path inside the given directory: without a slash or a leading dot, a name such
// as "../x" is refused. Null and empty names are refused too.
bool plain_name(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                    (*c >= '0' && *c <= '9') || *c == '_' || *c == '-' || *c == '.';
    if (!ok) return false;
  }
  return true;
}

int32_t fail(DecoderSession* d, uint32_t error) {
  d->error = error;
  return -1;
}

// Rounds up so that an odd side keeps its last chroma sample: 1079 gives 540.
uint32_t chroma_side(int32_t side) { return (static_cast<uint32_t>(side) + 1u) / 2u; }

// Makes the picture buffer and the record fit a w x h picture; a buffer that is too small is
// replaced. Tells the decoder whenever the record changed.
bool fit_picture_buffer(DecoderSession* d, int32_t w, int32_t h) {
  // The caller has already checked that both sides are positive and within the limits. An
  // unchanged size returns here, so the decoder is not told about the buffer again.
  if (w == d->buffer_width && h == d->buffer_height && d->picture_buffer != nullptr) return true;
  const uint32_t luma = static_cast<uint32_t>(w) * static_cast<uint32_t>(h);
  const uint32_t chroma = chroma_side(w) * chroma_side(h);
  // The decoder is promised four bytes per luma sample.
  const uint32_t need = 4u * luma;
  if (need > d->picture_capacity || d->picture_buffer == nullptr) {
    mem_free_aligned(d->picture_buffer);
    d->picture_buffer = nullptr;
    d->picture_capacity = 0;
    // With the size cleared, a failed allocation cannot later pass for a fitting buffer.
    d->buffer_width = 0;
    d->buffer_height = 0;
    auto* block = static_cast<uint8_t*>(mem_alloc_aligned(need));
    if (block == nullptr) return false;
    d->picture_buffer = block;
    d->picture_capacity = need;
  }
  DecodedPictureRecord* r = &d->record;
  std::memset(r, 0, sizeof(*r));
  r->width = w;
  r->height = h;
  r->fourcc = kFourccYV12;
  r->luma = d->picture_buffer;
  // YV12 puts Cr before Cb. For 1920x1080, luma takes 2073600 bytes and each chroma plane 518400,
  // so Cr starts at 2073600 and Cb at 2592000.
  r->cr = d->picture_buffer + luma;
  r->cb = r->cr + chroma;
  r->luma_stride = w;
  r->cb_stride = static_cast<int32_t>(chroma_side(w));
  r->cr_stride = r->cb_stride;
  d->buffer_width = w;
  d->buffer_height = h;
  d->decoder->control(d->decoder, 16, kDecoderBufferReady, nullptr, 0);
  return true;
}

}  // namespace

const char* pt_decoder_error_text(uint32_t error) {
  switch (error) {
    case kDecoderOk: return "no error";
    case kDecoderNoDirectory: return "the decoder directory is not an absolute path";
    case kDecoderNotFound: return "no decoder library (lumoro or tavish) could be loaded";
    case kDecoderNoEntryPoint: return "the decoder library has no entry point lumoro_create";
    case kDecoderCreateFailed: return "the decoder library did not create a decoder";
    case kDecoderBadObject: return "the decoder object lacks its feed or control function";
    case kDecoderStalled: return "the decoder stopped taking input";
    case kDecoderOvertook: return "the decoder reported more bytes taken than it was given";
    case kDecoderBadSize: return "the decoder reported no picture size or one out of range";
    case kDecoderNoMemory: return "no memory for the decoded picture";
    default: return "unknown decoder error";
  }
}

void pt_lib_init(DecoderLibrary* lib) { std::memset(lib, 0, sizeof(*lib)); }

uint32_t pt_lib_load(DecoderLibrary* lib, const char* directory, const char* name,
                     const char* extension) {
  // Any module still open is closed first, so a failed load leaves nothing loaded.
  pt_lib_unload(lib);
  if (extension == nullptr) extension = "so";
  if (directory == nullptr || directory[0] != '/' || !plain_name(name) || !plain_name(extension)) {
    lib->last_error = kPlatModuleNotAbsolute;
    return 0;
  }
  const int n = std::snprintf(lib->path, sizeof(lib->path), "%s/lib%s.%s", directory, name, extension);
  // snprintf returns the length it wanted to write, so a value at or above the buffer size means
  // the path was cut short. It is cleared and never opened.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(lib->path)) {
    lib->path[0] = '\0';
    lib->last_error = kPlatModuleOpenFailed;
    std::snprintf(lib->detail, sizeof(lib->detail), "path too long");
    return 0;
  }
  lib->last_error = plat_module_open(&lib->module, lib->path, lib->detail, sizeof(lib->detail));
  if (lib->last_error != kPlatModuleOk) return 0;
  lib->loaded = 1;
  return 1;
}

// last_error changes only when the symbol is not found; a successful lookup leaves an earlier
// value in place.
void* pt_lib_get_entry(DecoderLibrary* lib, const char* symbol) {
  uint32_t error = kPlatModuleOk;
  void* address = plat_module_symbol(&lib->module, symbol, &error);
  if (address == nullptr) lib->last_error = error;
  return address;
}

void pt_lib_unload(DecoderLibrary* lib) {
  if (lib->loaded != 0) plat_module_close(&lib->module);
  lib->module.handle = nullptr;
  lib->loaded = 0;
}

void pt_decoder_init(DecoderSession* d) {
  std::memset(d, 0, sizeof(*d));
  pt_lib_init(&d->library);
}

// Starts by unloading, so it can be called again on a used session, but the session must have been
// initialised because the unload frees its buffer pointer.
int32_t pt_load_decoder(DecoderSession* d, const char* directory) {
  pt_unload_decoder(d);
  char own[1024];
  if (directory == nullptr) {
    if (!plat_module_own_directory(own, sizeof(own))) return fail(d, kDecoderNoDirectory);
    directory = own;
  } else if (directory[0] != '/') {
    return fail(d, kDecoderNoDirectory);
  }
  // The second name is tried only when the first fails, and library.last_error then tells about
  // the second attempt.
  if (pt_lib_load(&d->library, directory, kDecoderPrimaryName, nullptr) == 0 &&
      pt_lib_load(&d->library, directory, kDecoderSecondaryName, nullptr) == 0) {
    return fail(d, kDecoderNotFound);
  }
  auto create = reinterpret_cast<DecoderCreateFn>(pt_lib_get_entry(&d->library, kDecoderEntryPoint));
  if (create == nullptr) {
    pt_lib_unload(&d->library);
    return fail(d, kDecoderNoEntryPoint);
  }
  DecoderObject* decoder = create(nullptr, nullptr, nullptr);
  if (decoder == nullptr) {
    pt_lib_unload(&d->library);
    return fail(d, kDecoderCreateFailed);
  }
  // Checked before the first call through either pointer; d->decoder is set only for an object
  // that has both.
  if (decoder->feed == nullptr || decoder->control == nullptr) {
    pt_lib_unload(&d->library);
    return fail(d, kDecoderBadObject);
  }
  d->decoder = decoder;
  decoder->control(decoder, 0, kDecoderStart, nullptr, 0);
  int32_t configure[4] = {-1, -1, -1, 0};
  decoder->control(decoder, 0, kDecoderConfigure, configure, sizeof(configure));
  decoder->control(decoder, 0, kDecoderRun, nullptr, 0);
  d->error = kDecoderOk;
  return 0;
}

// Returns 2 for a picture, 0 when more input is needed, 5 at the end of the stream and -1 on
// failure, matching CompressedInputState. *read_pos moves past the bytes taken, so a caller can
// come back with the rest of the unit.
int32_t pt_decode_step(DecoderSession* d, const uint8_t* unit, uint32_t used, uint32_t* read_pos) {
  d->flush = 0;
  if (d->decoder == nullptr) return fail(d, kDecoderBadObject);
  DecoderObject* dec = d->decoder;
  bool ready = false;
  uint32_t took_total = 0;
  for (;;) {
    const uint32_t remaining = *read_pos < used ? used - *read_pos : 0;
    uint32_t taken = 0;
    if (remaining != 0) {
      taken = dec->feed(dec, unit + *read_pos, remaining);
      if (taken > remaining) return fail(d, kDecoderOvertook);
      *read_pos += taken;
      took_total += taken;
    }
    // Polled even when no bytes remain, so pictures still held by the decoder can come out after
    // the unit is used up.
    const uint32_t status = dec->control(dec, 0, kDecoderPoll, nullptr, 0);
    bool progress = taken != 0;
    if ((status & kDecoderStatusSizeKnown) != 0) {
      void* size_ptr = nullptr;
      dec->control(dec, 0, kDecoderGetSize, &size_ptr, sizeof(size_ptr));
      if (size_ptr == nullptr) return fail(d, kDecoderBadSize);
      int32_t size[2];
      std::memcpy(size, size_ptr, sizeof(size));
      if (size[0] <= 0 || size[1] <= 0 || size[0] > kDecoderMaxSide || size[1] > kDecoderMaxSide ||
          static_cast<uint64_t>(size[0]) * static_cast<uint64_t>(size[1]) > kDecoderMaxSamples) {
        return fail(d, kDecoderBadSize);
      }
      if (size[0] != d->buffer_width || size[1] != d->buffer_height || d->picture_buffer == nullptr) {
        if (!fit_picture_buffer(d, size[0], size[1])) return fail(d, kDecoderNoMemory);
        // A new buffer counts as progress, as the decoder may have refused input until it had one.
        // If it takes 0 of 5000 bytes but reports a new size, the loop goes round again; another
        // pass with neither is a stall.
        progress = true;
      }
    }
    // Tested before the end status, so a picture reported together with the end is still
    // delivered. The flush flag records that part of the unit is still unread.
    if ((status & kDecoderStatusPictureReady) == kDecoderStatusPictureReady) {
      if (*read_pos < used) d->flush = 1;
      ready = true;
      break;
    }
    if ((status & kDecoderStatusEnd) != 0) return 5;
    if (*read_pos >= used) return 0;
    if (!progress) return fail(d, kDecoderStalled);
  }
  // A decoder that keeps handing out pictures without taking input would never let the
  // caller move on.
  d->idle_pictures = took_total == 0 ? d->idle_pictures + 1 : 0;
  if (d->idle_pictures > kMaxIdlePictures) return fail(d, kDecoderStalled);
  uint8_t scratch[8] = {};
  dec->control(dec, 0, kDecoderPictureTaken, scratch, sizeof(scratch));
  if (!ready || d->picture_buffer == nullptr) return 0;
  dec->control(dec, 0, kDecoderFetch, &d->record, sizeof(d->record));
  DecodedPicture* p = &d->picture;
  p->width = d->record.width;
  p->height = d->record.height;
  p->fourcc = kFourccYV12;
  // The samples are not copied: data points into the session's buffer, which a change of picture
  // size may replace and an unload frees.
  p->data = d->picture_buffer;
  p->luma = d->record.luma;
  p->cb = d->record.cb;
  p->cr = d->record.cr;
  p->luma_stride = d->record.luma_stride;
  p->chroma_stride = d->record.cb_stride;
  return 2;
}

// d->error is left alone, so the reason for a failure can still be read after unloading. Repeated
// calls are harmless to the buffer, whose pointer is cleared once freed.
void pt_unload_decoder(DecoderSession* d) {
  mem_free_aligned(d->picture_buffer);
  d->picture_buffer = nullptr;
  d->picture_capacity = 0;
  d->buffer_width = 0;
  d->buffer_height = 0;
  d->decoder = nullptr;
  d->flush = 0;
  d->idle_pictures = 0;
  pt_lib_unload(&d->library);
}
