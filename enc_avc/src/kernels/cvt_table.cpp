/*
 * Maps each pair of coded chroma layout and host format to a converter and publishes that map
 * along with the row converters suited to the processor. Cells without a conversion hold S or R;
 * only the last column is null and must not be called through. The installation has to run before
 * the first lookup, because g_cvt_table is null until then.
 */
#include "kernels/cvt_table.h"

#include "kernels/cpu.h"
#include "kernels/cvt_formats.h"
#include "kernels/cvt_rows.h"

namespace {
constexpr ConverterFn S = cvt_stamp_unsupported;
constexpr ConverterFn R = cvt_reject_packed444;
}  // namespace

// Columns: YV12, I420, YUY2, YVYU, UYVY, VUYA, packed 3-byte, packed 4-byte, BGR3, BGR4, R24C,
// R32C, v210, planar 10-bit, Y32F, B32F, I422, I444, H264.
const ConverterTable cvt_converter_table = {{
    // 4:0:0
    {cvt_yv12_to_400, cvt_i420_to_400, cvt_yuy2_to_400, cvt_yvyu_to_400, cvt_uyvy_to_400, S, R, R,
     S, S, S, S, cvt_v210_to_400, S, S, S, S, S, nullptr},
    // 4:2:0
    {cvt_yv12_to_420, cvt_i420_to_420, cvt_yuy2_to_420, cvt_yvyu_to_420, cvt_uyvy_to_420,
     cvt_vuya_to_420, R, R, cvt_bgr3_to_420, cvt_bgr4_to_420, cvt_r24c_to_420, cvt_r32c_to_420,
     cvt_v210_to_420, cvt_planar10_msb_to_420, cvt_y32f_to_420, cvt_b32f_to_420, S, S, nullptr},
    // 4:2:2
    {S, S, cvt_yuy2_to_422, cvt_yvyu_to_422, cvt_uyvy_to_422, cvt_vuya_to_422, R, R,
     cvt_bgr3_to_422, cvt_bgr4_to_422, cvt_r24c_to_422, cvt_r32c_to_422, cvt_v210_to_422, S,
     cvt_y32f_to_422, cvt_b32f_to_422, S, S, nullptr},
    // 4:4:4
    {S, S, S, S, S, S, R, R, S, S, S, S, S, S, cvt_y32f_to_444, cvt_b32f_to_444, S, cvt_i444_to_444,
     nullptr},
    // plain unpack of packed 4:4:4
    {S, S, S, S, S, S, cvt_unpack_packed444_3byte, cvt_unpack_packed444_4byte, S, S, S, S, S, S, S,
     S, S, S, nullptr},
}};

std::atomic<const ConverterTable*> g_cvt_table{nullptr};

void kern_install_cvt_table() {
  // A thread that reads g_cvt_rows before this store gets the scalar converters it was initialised
  // with.
  g_cvt_rows.store(cpu_has_features(CPU_SSE2) ? &cvt_rows_table_sse2 : &cvt_rows_table_c,
                   std::memory_order_relaxed);
  g_cvt_table.store(&cvt_converter_table, std::memory_order_relaxed);
}
