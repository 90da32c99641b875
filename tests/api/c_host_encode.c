/* A host written in C that uses only the public header to encode: a preset, a speed/quality
 * level, constant QP, New, Init with an output stream that collects the units in memory,
 * PutFrame and PutFrameV once per picture, Flush, Done and Free. */
#include <stdlib.h>
#include <string.h>

#include "enc_avc.h"

/* The output stream: the library asks for space, copies a piece into it and confirms it. */
typedef struct CollectingStream {
  OutputStream table; /* first, so that the library's stream pointer is the record's */
  unsigned char* bytes;
  size_t length;
  size_t capacity;
  size_t pending; /* bytes of the space last handed out */
  int32_t chunk;  /* largest piece per request */
  int requests;
  int refuse_after; /* refuse requests after this many (negative: never) */
} CollectingStream;

static void* cs_request(OutputStream* stream, uint32_t bytes) {
  CollectingStream* s = (CollectingStream*)stream;
  if (s->refuse_after >= 0 && s->requests >= s->refuse_after) return NULL;
  ++s->requests;
  if (s->length + bytes > s->capacity) {
    size_t c = s->capacity ? s->capacity : 4096;
    unsigned char* b;
    while (c < s->length + bytes) c *= 2;
    b = (unsigned char*)realloc(s->bytes, c);
    if (b == NULL) return NULL;
    s->bytes = b;
    s->capacity = c;
  }
  s->pending = bytes;
  return s->bytes + s->length;
}

static void cs_confirm(OutputStream* stream, uint32_t bytes) {
  CollectingStream* s = (CollectingStream*)stream;
  if (bytes <= s->pending) s->length += bytes;
  s->pending = 0;
}

static int32_t cs_chunk_size(OutputStream* stream, const void* data, uint32_t bytes) {
  (void)data;
  (void)bytes;
  return ((CollectingStream*)stream)->chunk;
}

static int32_t cs_aux_info(OutputStream* stream, void* unused, uint32_t id, void* data, uint32_t bytes) {
  (void)stream;
  (void)unused;
  (void)id;
  (void)data;
  (void)bytes;
  return 0;
}

static int c_quiet(const char* format, ...) {
  (void)format;
  return 0;
}

static HostFunction c_resources(const char* name) {
  if (strcmp(name, "inf_printf") == 0 || strcmp(name, "err_printf") == 0 || strcmp(name, "wrn_printf") == 0)
    return (HostFunction)c_quiet;
  return NULL;
}

static uint32_t c_fourcc(const char* s) {
  return (uint32_t)(unsigned char)s[0] | (uint32_t)(unsigned char)s[1] << 8 | (uint32_t)(unsigned char)s[2] << 16 |
         (uint32_t)(unsigned char)s[3] << 24;
}

static int c_released;
static void c_release(HostFrame* frame) {
  (void)frame;
  ++c_released;
}

/* Encodes `pictures` generated I420 pictures of `width` x `height` with `b_frames` B pictures
 * between references (PutFrameV for every second picture). The collected stream goes to
 * *stream (the caller frees it) and *stream_length. Returns 0 when every call succeeded, else
 * the number of the first failing step. *released counts the PutFrameV release calls. */
int c_host_encode(int width, int height, int pictures, int b_frames, int chunk, unsigned char** stream,
                  size_t* stream_length, int* released) {
  EncoderSettings s;
  EncoderInstance* e;
  CollectingStream out;
  unsigned char* picture;
  const size_t luma = (size_t)width * (size_t)height;
  int t, x, y, result = 0;
  memset(&s, 0, sizeof s);
  memset(&out, 0, sizeof out);
  out.table.request = cs_request;
  out.table.confirm = cs_confirm;
  out.table.chunk_size = cs_chunk_size;
  out.table.aux_info = cs_aux_info;
  out.chunk = chunk;
  out.refuse_after = -1;
  *stream = NULL;
  *stream_length = 0;
  c_released = 0;

  h264OutVideoDefaults(&s, 0, 1);
  h264OutVideoPerformance(&s, 0, 7);
  s.def_horizontal_size = width;
  s.def_vertical_size = height;
  s.bit_rate_mode = 1; /* constant QP */
  s.quant_pI = s.quant_pP = s.quant_pB = 26;
  if (b_frames > 0) {
    s.profile_id = 1; /* Main */
    s.use_b_slices = 1;
    s.reordering_delay = b_frames + 1;
  }
  s.num_threads = 2;
  e = h264OutVideoNew(c_resources, &s);
  if (e == NULL) return 1;
  if (h264OutVideoInit(e, &out.table, 0, NULL) != 0) {
    h264OutVideoFree(e);
    return 2;
  }
  picture = (unsigned char*)malloc(luma * 3 / 2);
  if (picture == NULL) {
    h264OutVideoDone(e, 1);
    h264OutVideoFree(e);
    return 3;
  }
  for (t = 0; t < pictures && result == 0; ++t) {
    for (y = 0; y < height; ++y)
      for (x = 0; x < width; ++x) picture[(size_t)y * width + x] = (unsigned char)((x * 2 + y + 3 * t) & 0xff);
    memset(picture + luma, 128 + t, luma / 2);
    if ((t & 1) == 0) {
      if (h264OutVideoPutFrame(e, picture, (uint32_t)width, (uint32_t)width, (uint32_t)height, c_fourcc("I420"), 0,
                               NULL) != 0)
        result = 4;
    } else {
      HostFrame f;
      memset(&f, 0, sizeof f);
      f.buffer = picture;
      f.line_size = (uint32_t)width;
      f.width = (uint32_t)width;
      f.height = (uint32_t)height;
      f.fourcc = c_fourcc("I420");
      f.release = c_release;
      if (h264OutVideoPutFrameV(e, &f, 0, NULL) != 0) result = 5;
    }
  }
  if (result == 0 && h264OutVideoFlush(e, 0) != 0) result = 6;
  if (h264OutVideoDone(e, result != 0) != 0 && result == 0) result = 7;
  h264OutVideoFree(e);
  free(picture);
  *stream = out.bytes;
  *stream_length = out.length;
  *released = c_released;
  return result;
}

/* Wrong calls a careless host makes, each answered by the export's failure result and none
 * queuing a picture: PutFrame before Init, a null buffer, zero sizes, a line shorter than the
 * format's row, an unknown FOURCC; then a second Init on a running session. Returns 0 when every
 * call gave the expected result, else the number of the first that did not. */
int c_host_wrong_calls(void) {
  EncoderSettings s;
  EncoderInstance* e;
  CollectingStream out;
  static unsigned char picture[64 * 48 * 3 / 2];
  int result = 0;
  memset(&s, 0, sizeof s);
  memset(&out, 0, sizeof out);
  out.table.request = cs_request;
  out.table.confirm = cs_confirm;
  out.table.chunk_size = cs_chunk_size;
  out.table.aux_info = cs_aux_info;
  out.chunk = 1 << 20;
  out.refuse_after = -1;
  h264OutVideoDefaults(&s, 0, 1);
  s.def_horizontal_size = 64;
  s.def_vertical_size = 48;
  s.bit_rate_mode = 1; /* constant QP */
  e = h264OutVideoNew(c_resources, &s);
  if (e == NULL) return 100;
  if (h264OutVideoPutFrame(e, picture, 64, 64, 48, c_fourcc("I420"), 0, NULL) != 1) result = 1;
  if (result == 0 && h264OutVideoInit(e, NULL, 0, NULL) != 1) result = 2;
  if (result == 0 && h264OutVideoInit(e, &out.table, 0, NULL) != 0) result = 3;
  if (result == 0 && h264OutVideoInit(e, &out.table, 0, NULL) != 1) result = 4;
  if (result == 0 && h264OutVideoPutFrame(e, NULL, 64, 64, 48, c_fourcc("I420"), 0, NULL) != 1) result = 5;
  if (result == 0 && h264OutVideoPutFrame(e, picture, 64, 0, 48, c_fourcc("I420"), 0, NULL) != 1) result = 6;
  if (result == 0 && h264OutVideoPutFrame(e, picture, 64, 64, 0, c_fourcc("I420"), 0, NULL) != 1) result = 7;
  if (result == 0 && h264OutVideoPutFrame(e, picture, 63, 64, 48, c_fourcc("I420"), 0, NULL) != 1) result = 8;
  if (result == 0 && h264OutVideoPutFrame(e, picture, 64, 64, 48, c_fourcc("YUY2"), 0, NULL) != 1) result = 9;
  if (result == 0 && h264OutVideoPutFrame(e, picture, 64, 64, 48, c_fourcc("YVYU"), 0, NULL) != 1) result = 10;
  if (result == 0 && h264OutVideoPutFrame(e, picture, 64, 64, 48, c_fourcc("21VY"), 0, NULL) != 1) result = 11;
  if (result == 0 && h264OutVideoPutFrameV(e, NULL, 0, NULL) != 1) result = 12;
  if (result == 0 && h264OutVideoFlush(e, 0) != 0) result = 13;
  /* Nothing was queued: the flushed stream holds at most the end-of-sequence unit. */
  if (result == 0 && h264OutVideoDone(e, 0) != 0) result = 14;
  if (result == 0 && out.length > 5) result = 15;
  h264OutVideoFree(e);
  free(out.bytes);
  if (h264OutVideoDone(NULL, 0) != 1 && result == 0) result = 16;
  if (h264OutVideoFlush(NULL, 0) != 1 && result == 0) result = 17;
  h264OutVideoFree(NULL);
  return result;
}

/* An output stream that refuses space after `allowed` requests: from then on every PutFrame
 * fails, and Done and Free end the session without a crash. Returns the index of the first
 * refused PutFrame (-1 when none was), or -100 - step for a call that gave an unexpected
 * result. */
int c_host_refusing_stream(int allowed, int pictures) {
  EncoderSettings s;
  EncoderInstance* e;
  CollectingStream out;
  static unsigned char picture[64 * 48 * 3 / 2];
  int t, first_refused = -1;
  memset(&s, 0, sizeof s);
  memset(&out, 0, sizeof out);
  out.table.request = cs_request;
  out.table.confirm = cs_confirm;
  out.table.chunk_size = cs_chunk_size;
  out.table.aux_info = cs_aux_info;
  out.chunk = 1 << 20;
  out.refuse_after = allowed;
  h264OutVideoDefaults(&s, 0, 1);
  s.def_horizontal_size = 64;
  s.def_vertical_size = 48;
  s.bit_rate_mode = 1;
  e = h264OutVideoNew(c_resources, &s);
  if (e == NULL) return -101;
  if (h264OutVideoInit(e, &out.table, 0, NULL) != 0) {
    h264OutVideoFree(e);
    return -102;
  }
  for (t = 0; t < pictures; ++t) {
    memset(picture, t * 20, sizeof picture);
    if (h264OutVideoPutFrame(e, picture, 64, 64, 48, c_fourcc("I420"), 0, NULL) != 0) {
      if (first_refused < 0) first_refused = t;
    } else if (first_refused >= 0) {
      first_refused = -103; /* a put accepted after a refused one */
      break;
    }
  }
  if (h264OutVideoDone(e, 0) != 0 && first_refused > -100) first_refused = -104;
  h264OutVideoFree(e);
  free(out.bytes);
  return first_refused;
}

/* The preview record of frame option 0x2000 as the host lays it out. */
typedef struct CPreviewFrame {
  int32_t width;
  int32_t height;
  uint32_t fourcc;
  uint32_t flags;
  unsigned char* plane[3];
  unsigned char reserved[8];
  int32_t stride[3];
} CPreviewFrame;

/* Encodes `pictures` IP pictures with a preview request on the first put (it stays for the
 * later ones); after each put the preview, which holds the reconstruction of the picture just
 * coded, is appended to `previews` (width x height x 3 / 2 bytes per picture). Returns 0 when
 * every call succeeded and every preview was filled. */
int c_host_encode_with_preview(int width, int height, int pictures, int entropy, unsigned char* previews,
                               unsigned char** stream, size_t* stream_length) {
  EncoderSettings s;
  EncoderInstance* e;
  CollectingStream out;
  CPreviewFrame preview;
  unsigned char* picture;
  void* ext[1];
  const size_t luma = (size_t)width * (size_t)height;
  const size_t frame = luma * 3 / 2;
  int t, x, y, result = 0;
  memset(&s, 0, sizeof s);
  memset(&out, 0, sizeof out);
  memset(&preview, 0, sizeof preview);
  out.table.request = cs_request;
  out.table.confirm = cs_confirm;
  out.table.chunk_size = cs_chunk_size;
  out.table.aux_info = cs_aux_info;
  out.chunk = 1 << 20;
  out.refuse_after = -1;
  *stream = NULL;
  *stream_length = 0;
  h264OutVideoDefaults(&s, 0, 1);
  h264OutVideoPerformance(&s, 0, 9);
  s.def_horizontal_size = width;
  s.def_vertical_size = height;
  s.bit_rate_mode = 1;
  s.quant_pI = s.quant_pP = s.quant_pB = 30;
  if (entropy) {
    s.profile_id = 1; /* Main */
    s.entropy_coding_mode = 1;
  }
  e = h264OutVideoNew(c_resources, &s);
  if (e == NULL) return 1;
  if (h264OutVideoInit(e, &out.table, 0, NULL) != 0) {
    h264OutVideoFree(e);
    return 2;
  }
  picture = (unsigned char*)malloc(frame);
  if (picture == NULL) {
    h264OutVideoDone(e, 1);
    h264OutVideoFree(e);
    return 3;
  }
  preview.width = width;
  preview.height = height;
  preview.fourcc = c_fourcc("I420");
  ext[0] = &preview;
  for (t = 0; t < pictures && result == 0; ++t) {
    unsigned char* p = previews + (size_t)t * frame;
    preview.plane[0] = p;
    preview.plane[1] = p + luma;
    preview.plane[2] = p + luma + luma / 4;
    preview.stride[0] = width;
    preview.stride[1] = preview.stride[2] = width / 2;
    preview.flags = 0;
    for (y = 0; y < height; ++y)
      for (x = 0; x < width; ++x)
        picture[(size_t)y * width + x] = (unsigned char)(((x + 3 * t) * (y + 1) / 7 + 11 * t) & 0xff);
    for (x = 0; x < (int)(luma / 2); ++x) picture[luma + x] = (unsigned char)(90 + ((x + t * 5) % 70));
    if (h264OutVideoPutFrame(e, picture, (uint32_t)width, (uint32_t)width, (uint32_t)height, c_fourcc("I420"),
                             t == 0 ? 0x2000u : 0u, t == 0 ? ext : NULL) != 0)
      result = 4;
    else if (preview.flags == 0)
      result = 5;
  }
  if (result == 0 && h264OutVideoFlush(e, 0) != 0) result = 6;
  if (h264OutVideoDone(e, result != 0) != 0 && result == 0) result = 7;
  h264OutVideoFree(e);
  free(picture);
  *stream = out.bytes;
  *stream_length = out.length;
  return result;
}
