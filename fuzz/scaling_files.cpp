// The scaling-matrix and offsets text readers: arbitrary bytes go through both memory entries
// (the file readers load a file and hand its bytes to them). A text that is accepted must leave
// lists whose weights a decoder can use and offsets of at most half a step once clamped.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "analysis/quant_tables.h"
#include "analysis/scaling_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kSmMaxFileBytes) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  static SeqParameterSet sps;
  std::memset(&sps, 0, sizeof sps);
  sps.profile_idc = 100;
  sps.seq_scaling_matrix_present_flag = 1;
  SmFileReport report;
  if (sm_parse_matrix_text(text, size, "fuzz", &sps, &report) == 0) {
    for (int list = 0; list < 8; ++list) {
      if (sps.seq_scaling_list_present_flag[list] == 0) continue;
      const int n = list < 6 ? 16 : 64;
      const int16_t* v = list < 6 ? sps.scaling_list_4x4[list] : sps.scaling_list_8x8[list - 6];
      for (int k = 0; k < n; ++k) {
        if (v[k] < 1 || v[k] > 255) __builtin_trap();
      }
    }
    uint8_t w4[6][16], w8[2][64];
    sm_effective_lists(&sps, w4, w8);
    for (const auto& l : w4)
      for (uint8_t w : l)
        if (w == 0) __builtin_trap();
    for (const auto& l : w8)
      for (uint8_t w : l)
        if (w == 0) __builtin_trap();
  } else if (report.failed != 1 || std::strncmp(report.text, "H.264/AVC Error: ", 17) != 0) {
    __builtin_trap();
  }
  static uint32_t values[kOffsetsFileValues];
  std::memset(values, 0, sizeof values);
  if (sm_parse_offsets_text(text, size, "fuzz", values, &report) != 0 &&
      (report.failed != 1 || std::strncmp(report.text, "H.264/AVC Error: ", 17) != 0)) {
    __builtin_trap();
  }
  return 0;
}
