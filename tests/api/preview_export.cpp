// The reconstruction export (frames, and field pairs interleaved without padding rows) and the
// preview delivery that serves a host's frame from it.
#include "api/reconstruction_export.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "api/encoder_instance.h"
#include "api/host_delivery.h"
#include "input/preview_request.h"
#include "kernels/dispatch.h"

namespace {

// 0xee is 238, well above the largest sample the field test stores (151), so finding it in an
// export means a byte from beyond the row width was copied.
constexpr uint8_t kPadding = 0xee;

// A plane of rows `stride` bytes apart whose bytes beyond `width` are padding.
struct Plane {
  // Declared before stride, so it is built first and is sized from the constructor's argument, not
  // from the member.
  std::vector<uint8_t> bytes;
  size_t stride;
  // Row r holds base + r in its first width bytes, so a sample's value tells which source row it
  // came from. The width must not exceed stride_, or one row would overwrite the start of the next
  // and the last would leave the vector.
  Plane(uint32_t width, uint32_t rows, uint32_t stride_, uint8_t base) : bytes(stride_ * rows, kPadding), stride(stride_) {
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t x = 0; x < width; ++x) bytes[r * stride + x] = static_cast<uint8_t>(base + r);
  }
};

// Owns the picture that the export allocates. The zeroed source starts with a null picture, so the
// destructor also works when the export refused and allocated nothing.
struct Exported {
  PreviewSource s{};
  ~Exported() { mem_free_aligned(s.picture); }
};

TEST(ReconstructionExport, FieldPairsInterleaveTopOnEvenRows) {
  eng_install_kernels(6);
  const uint32_t w = 16, h = 8;
  // Each field: h / 2 luma rows, h / 4 chroma rows (4:2:0); rows wider than the picture.
  Plane top_y(w, h / 2, w + 32, 10), bottom_y(w, h / 2, w + 32, 100);
  // Chroma rows are 8 samples wide but 16 apart. Each of these planes is passed below as both
  // chroma planes of its field, so the two exported ones should match.
  Plane top_c(w / 2, h / 4, w, 50), bottom_c(w / 2, h / 4, w, 150);
  const ReconstructionPlanes top{top_y.bytes.data(), top_c.bytes.data(), top_c.bytes.data(), top_y.stride, top_c.stride};
  const ReconstructionPlanes bottom{bottom_y.bytes.data(), bottom_c.bytes.data(), bottom_c.bytes.data(), bottom_y.stride,
                                    bottom_c.stride};
  Exported e;
  eng_export_reconstruction(&e.s, w, h, 1, false, &top, &bottom);
  ASSERT_EQ(e.s.ready, 1u);
  EXPECT_EQ(e.s.chroma_code, 1u);
  for (uint32_t r = 0; r < h; ++r) {
    // Odd rows come from the bottom field: row 5 is its row 2 and holds 102, while row 4 is row 2
    // of the top field and holds 12.
    const uint8_t want = static_cast<uint8_t>((r & 1) ? 100 + r / 2 : 10 + r / 2);
    for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(e.s.picture[r * w + x], want) << r << "," << x;
  }
  // The export is tightly packed: 16 * 8 = 128 luma bytes, then the first 8 x 4 chroma plane
  // directly behind them.
  const uint8_t* cb = e.s.picture + w * h;
  for (uint32_t r = 0; r < h / 2; ++r) {
    const uint8_t want = static_cast<uint8_t>((r & 1) ? 150 + r / 2 : 50 + r / 2);
    for (uint32_t x = 0; x < w / 2; ++x) ASSERT_EQ(cb[r * (w / 2) + x], want) << r;
  }
  // No padding byte reached the export.
  for (size_t i = 0; i < size_t{w} * h * 3 / 2; ++i) ASSERT_NE(e.s.picture[i], kPadding) << i;
}

TEST(ReconstructionExport, FramesMonochromeAndDeepSamples) {
  eng_install_kernels(0);
  const uint32_t w = 8, h = 4;
  Plane y(w, h, w + 8, 20), c(w / 2, h, w, 70);
  const ReconstructionPlanes frame{y.bytes.data(), c.bytes.data(), c.bytes.data(), y.stride, c.stride};
  Exported e;
  eng_export_reconstruction(&e.s, w, h, 2, false, &frame, nullptr);
  ASSERT_EQ(e.s.ready, 1u);
  EXPECT_EQ(e.s.chroma_code, 2u);
  // The last column sits next to the source padding, so a wrong stride or row width shows up here
  // first.
  for (uint32_t r = 0; r < h; ++r) EXPECT_EQ(e.s.picture[r * w + w - 1], 20 + r);
  // Index 32 + 3 * 4 = 44 is the start of the fourth chroma row, which 4:2:0 would not have; it
  // holds 73.
  EXPECT_EQ(e.s.picture[w * h + (h - 1) * (w / 2)], 70 + h - 1) << "4:2:2 chroma has every row";
  Exported mono;
  const ReconstructionPlanes luma_only{y.bytes.data(), nullptr, nullptr, y.stride, 0};
  eng_export_reconstruction(&mono.s, w, h, 0, false, &luma_only, nullptr);
  ASSERT_EQ(mono.s.ready, 1u);
  EXPECT_EQ(mono.s.chroma_code, 1u);
  // A source without chroma is exported as 4:2:0 with neutral samples. The two checks cover the
  // first and last of the 16 chroma bytes, at 32 and 47.
  EXPECT_EQ(mono.s.picture[w * h], 128);
  EXPECT_EQ(mono.s.picture[w * h + w * h / 2 - 1], 128);
  Exported deep;
  eng_export_reconstruction(&deep.s, w, h, 1, true, &frame, nullptr);
  EXPECT_EQ(deep.s.ready, 0u);
  EXPECT_EQ(deep.s.picture, nullptr);
}

// Shared by the whole process, so a test has to clear it before it counts messages.
std::vector<std::string> g_warnings;
int warn(const char* format, ...) {
  char text[256];
  va_list a;
  va_start(a, format);
  std::vsnprintf(text, sizeof text, format, a);
  va_end(a);
  g_warnings.emplace_back(text);
  return 0;
}
// Offers a single callback and answers null for other names. The cast hides the variadic
// signature, so the caller must cast back before calling.
HostFunction resources(const char* name) {
  return std::strcmp(name, "wrn_printf") == 0 ? reinterpret_cast<HostFunction>(warn) : nullptr;
}

TEST(PreviewDelivery, ServesChecksAndWarns) {
  eng_install_kernels(6);
  EncoderInstance in{};
  HostCallbacks cb{};
  api_lookup_host_callbacks(resources, &cb);
  EncoderParams p{};
  p.BitDepthLuma = p.BitDepthChroma = 8;
  in.host_callbacks = &cb;
  // The instance keeps a pointer, so changing p later in the test alters what the callback sees
  // without building it again.
  in.params = &p;
  CStdVideoCallback callback(&in);
  // A 32 x 16 picture exported as 4:2:0.
  const uint32_t w = 32, h = 16;
  Plane y(w, h, w, 1), c(w / 2, h / 2, w / 2, 40);
  const ReconstructionPlanes frame{y.bytes.data(), c.bytes.data(), c.bytes.data(), y.stride, c.stride};
  Exported e;
  eng_export_reconstruction(&e.s, w, h, 1, false, &frame, nullptr);
  // Into a smaller I420 frame: the picture's first rows and columns, flags set.
  std::vector<uint8_t> fy(16 * 8, 0), fu(8 * 4, 0), fv(8 * 4, 0);
  PreviewRequest r{};
  r.width = 16;
  r.height = 8;
  r.fourcc = preview_fourcc("I420");
  r.flags = 0x1;
  r.plane[0] = fy.data();
  r.plane[1] = fu.data();
  r.plane[2] = fv.data();
  r.stride[0] = 16;
  r.stride[1] = r.stride[2] = 8;
  e.s.request = &r;
  g_warnings.clear();
  EXPECT_EQ(callback.deliver_preview(&e.s), 0);
  // Delivery added 0x120 to the 0x1 that the request came in with.
  EXPECT_EQ(r.flags, 0x121u);
  EXPECT_EQ(fy[0], 1);
  // Luma row r holds 1 + r, so row 7 of the copy holds 8, found at the request's stride of 16
  // instead of the export's 32.
  EXPECT_EQ(fy[7 * 16], 8);
  EXPECT_TRUE(g_warnings.empty());
  // "YV12" of a 4:2:2 export is not served.
  e.s.chroma_code = 2;
  r.fourcc = preview_fourcc("YV12");
  EXPECT_EQ(callback.deliver_preview(&e.s), -1);
  // The request still carried 0x121 from the delivery before, so a refusal has to take the added
  // bits away again.
  EXPECT_EQ(r.flags, 0x1u);
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_EQ(g_warnings[0], "No encoder preview possible for YV12 colorspace.");
  // Nothing exported for this picture: skipped silently.
  e.s.chroma_code = 1;
  r.fourcc = preview_fourcc("I420");
  e.s.ready = 0;
  EXPECT_EQ(callback.deliver_preview(&e.s), 0);
  EXPECT_EQ(g_warnings.size(), 1u);
  // 10-bit streams have no preview; an invalid request is refused.
  e.s.ready = 1;
  // Luma depth alone is enough for the refusal; chroma stays at 8.
  p.BitDepthLuma = 10;
  EXPECT_EQ(callback.deliver_preview(&e.s), -1);
  EXPECT_EQ(g_warnings.back(), "No encoder preview available.");
  p.BitDepthLuma = 8;
  r.plane[2] = nullptr;
  EXPECT_EQ(callback.deliver_preview(&e.s), -1);
  EXPECT_EQ(g_warnings.back(), "Invalid preview frame.");
  e.s.request = nullptr;
  EXPECT_EQ(callback.deliver_preview(&e.s), -1);
}

}  // namespace
