/* A host written in C that uses only the public header: presets, an instance created and
 * freed, the parameter sets of a settings record, and calls a careless host might make. */
#include <stdio.h>
#include <string.h>

#include "enc_avc.h"

static int c_info_lines;
static int c_count_info(const char* format, ...) {
  (void)format;
  ++c_info_lines;
  return 0;
}
static int c_quiet(const char* format, ...) {
  (void)format;
  return 0;
}

static HostFunction c_resources(const char* name) {
  if (strcmp(name, "inf_printf") == 0) return (HostFunction)c_count_info;
  if (strcmp(name, "err_printf") == 0 || strcmp(name, "wrn_printf") == 0) return (HostFunction)c_quiet;
  return NULL;
}

/* Preset `video_type` (PAL), an instance from it, then Free. 0 when New gave an instance. */
int c_host_new_free(int32_t video_type, int* info_lines) {
  EncoderSettings s;
  EncoderInstance* e;
  memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, video_type, 1);
  h264OutVideoPerformance(&s, 0, 7);
  c_info_lines = 0;
  e = h264OutVideoNew(c_resources, &s);
  if (info_lines) *info_lines = c_info_lines;
  if (e == NULL) return 1;
  h264OutVideoFree(e);
  return 0;
}

/* The parameter sets of preset `video_type` (PAL) into `buffer`; the export's result. */
int32_t c_host_parameter_sets(int32_t video_type, uint8_t* buffer, uint32_t* size) {
  EncoderSettings s;
  memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, video_type, 1);
  return h264OutVideoGetParSets(NULL, &s, buffer, size);
}

/* The wrong calls a careless host makes; each result into results[] in this order:
 * New(null settings) is null (0/1), New(record the validator rejects) is null (0/1),
 * GetParSets(null settings), GetParSets(null buffer), GetParSets(null size),
 * GetParSets(buffer of 8 bytes), the size word after it, GetMaxBitrate(null).
 * Free(null) is called too: it must simply return. Returns the number of results. */
int c_host_wrong_calls(int64_t* results) {
  EncoderSettings s;
  EncoderSettings bad;
  uint8_t small[8];
  uint8_t big[4096];
  uint32_t size = 0;
  int n = 0;
  memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  bad = s;
  bad.def_horizontal_size = 17; /* not a multiple of the macroblock size the validator allows */
  bad.bit_rate_mode = 77;
  h264OutVideoFree(NULL);
  results[n++] = h264OutVideoNew(NULL, NULL) == NULL;
  results[n++] = h264OutVideoNew(c_resources, &bad) == NULL;
  size = sizeof big;
  results[n++] = h264OutVideoGetParSets(NULL, NULL, big, &size);
  results[n++] = h264OutVideoGetParSets(NULL, &s, NULL, &size);
  results[n++] = h264OutVideoGetParSets(NULL, &s, big, NULL);
  size = sizeof small;
  memset(small, 0xee, sizeof small);
  results[n++] = h264OutVideoGetParSets(NULL, &s, small, &size);
  results[n++] = size;
  results[n++] = small[0] == 0xee; /* nothing written into a buffer that is too small */
  results[n++] = h264OutVideoGetMaxBitrate(NULL);
  return n;
}
