// The picture input of the exports: FOURCC mapping, the frame options and their extension
// pointers, the chapter distance, and the refusals that queue nothing.
#include "api/picture_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "api/encoder_instance.h"
#include "common/conversion_request.h"

namespace {

constexpr uint32_t cc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// An instance record with parameters and the default printers, enough for the option parser.
struct BareInstance {
  BareInstance() {
    std::memset(&params, 0, sizeof params);
    api_lookup_host_callbacks(nullptr, &callbacks);
    instance.params = &params;
    instance.host_callbacks = &callbacks;
  }
  EncoderInstance instance{};
  EncoderParams params;
  HostCallbacks callbacks{};
};

}  // namespace

TEST(PictureInput, FourccTable) {
  const struct {
    const char* code;
    int32_t format;
  } cases[] = {{"YV12", kInputYV12}, {"I420", kInputI420}, {"YUY2", kInputYUY2}, {"YUYV", kInputYUY2},
               {"UYVY", kInputUYVY}, {"VUYA", kInputVUYA}, {"BGR3", kInputBGR3}, {"BGR4", kInputBGR4},
               {"BGRA", kInputBGR4}, {"R24C", kInputR24C}, {"R32C", kInputR32C}, {"v210", kInputV210},
               {"Y32F", kInputY32F}, {"B32F", kInputB32F}, {"I422", 16},         {"I444", kInputI444},
               {"H264", 18},         {"YVYU", -1},         {"21VY", -1},         {"i420", -1}};
  for (const auto& c : cases) {
    char s[5];
    std::memcpy(s, c.code, 5);
    const uint32_t code = uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
                          uint32_t(uint8_t(s[3])) << 24;
    EXPECT_EQ(api_fourcc_format(code), c.format) << c.code;
  }
  // Rows of the formats a host picture line must hold.
  EXPECT_EQ(api_min_line_size(kInputI420, 63), 63u);
  EXPECT_EQ(api_min_line_size(kInputYUY2, 63), 128u);
  EXPECT_EQ(api_min_line_size(kInputBGR3, 10), 30u);
  EXPECT_EQ(api_min_line_size(kInputBGR4, 10), 40u);
  EXPECT_EQ(api_min_line_size(kInputV210, 7), 32u);
  EXPECT_EQ(api_min_line_size(kInputY32F, 3), 48u);
}

TEST(PictureInput, ChapterDistance) {
  const ChapterEntry list[] = {{10, 0x10}, {0xFFFFFFFFu, 0}};
  EXPECT_EQ(api_find_chapter(list, 4), 6);
  EXPECT_EQ(api_find_chapter(list, 10), 0);
  EXPECT_EQ(api_find_chapter(list, 11), -1);
  const ChapterEntry unflagged[] = {{10, 0}, {20, 0x10}, {15, 0x10}, {0xFFFFFFFFu, 0}};
  EXPECT_EQ(api_find_chapter(unflagged, 4), 11) << "only announced starts count, the nearest";
  EXPECT_EQ(api_find_chapter(unflagged, 10), 0) << "an equal frame counts whatever its flags";
  const ChapterEntry empty[] = {{0xFFFFFFFFu, 0}};
  EXPECT_EQ(api_find_chapter(empty, 0), -1);
  EXPECT_EQ(api_find_chapter(nullptr, 0), -1);
}

TEST(PictureInput, FrameOptionsConsumePointersInOrder) {
  BareInstance b;
  EncoderInstance& in = b.instance;
  int a = 0, c = 0, d = 0;
  void* ext2[] = {&a, &c};
  // 0x1000 skips the first pointer: the preview request is the second.
  api_parse_frame_options(&in, kFrameSkipPointer | kFramePreview, ext2);
  EXPECT_EQ(in.preview_request, &c);
  // With stream type 0 the pre-coded unit's pointer is consumed and ignored; the user record
  // still reads the right pointer.
  b.params.StreamType = 0;
  api_parse_frame_options(&in, kFramePrecodedAu | kFrameUserRecord, ext2);
  EXPECT_EQ(in.precoded_au, nullptr);
  EXPECT_EQ(in.user_record, &c);
  EXPECT_EQ(in.preview_request, &c) << "kept until replaced";
  b.params.StreamType = 2;
  void* ext1[] = {&d};
  api_parse_frame_options(&in, kFramePrecodedAu, ext1);
  EXPECT_EQ(in.precoded_au, &d);
  api_parse_frame_options(&in, 0, nullptr);
  EXPECT_EQ(in.precoded_au, nullptr) << "cleared by a call that does not set it";
  // pic_struct codes above 8 become 0; the code is reset by every call.
  uint32_t code = 9;
  void* ext_code[] = {&code};
  api_parse_frame_options(&in, kFramePicStruct, ext_code);
  EXPECT_EQ(in.pic_struct_code, 0u);
  code = 5;
  api_parse_frame_options(&in, kFramePicStruct, ext_code);
  EXPECT_EQ(in.pic_struct_code, 5u);
  api_parse_frame_options(&in, 0, nullptr);
  EXPECT_EQ(in.pic_struct_code, 0u);
  // Frame-number offsets accumulate.
  uint32_t offset = 3;
  void* ext_offset[] = {&offset};
  api_parse_frame_options(&in, kFrameNumberOffset, ext_offset);
  api_parse_frame_options(&in, kFrameNumberOffset, ext_offset);
  EXPECT_EQ(in.frame_number_offset, 6u);
  // A new fullness target by the instance's units.
  uint32_t target[2] = {0, 30};
  void* ext_target[] = {target};
  b.params.CpbSize = 1000;
  const struct {
    uint32_t units;
    int32_t want;
  } units[] = {{0, 70}, {1, 970}, {2, 30}};
  for (const auto& u : units) {
    in.vbv_buffer_units = u.units;
    api_parse_frame_options(&in, kFrameFullnessTarget, ext_target);
    EXPECT_EQ(b.params.CpbFullnessTarget, u.want) << u.units;
  }
  // Options that need a pointer are skipped without an extension array.
  in.aux_picture = nullptr;
  api_parse_frame_options(&in, kFrameAuxPicture | kFramePreview, nullptr);
  EXPECT_EQ(in.aux_picture, nullptr);
}

namespace {
int g_released = 0;
void count_release(HostFrame*) { ++g_released; }
}  // namespace

TEST(PictureInput, RefusalsQueueNothing) {
  // PutFrame before Init (no output stream), and PutFrameV's release also after a failure.
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  EncoderInstance* in = h264OutVideoNew(nullptr, &s);
  ASSERT_NE(in, nullptr);
  static uint8_t picture[320 * 240 * 2];
  EXPECT_EQ(h264OutVideoPutFrame(in, picture, 320, 320, 240, cc("I420"), 0, nullptr), 1);
  HostFrame f;
  std::memset(&f, 0, sizeof f);
  f.buffer = picture;
  f.line_size = 320;
  f.width = 320;
  f.height = 240;
  f.fourcc = cc("I420");
  f.release = count_release;
  g_released = 0;
  EXPECT_EQ(h264OutVideoPutFrameV(in, &f, 0, nullptr), 1);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(h264OutVideoPutFrameV(in, nullptr, 0, nullptr), 1);
  EXPECT_EQ(h264OutVideoPutFrameV(nullptr, &f, 0, nullptr), 1);
  EXPECT_EQ(g_released, 1) << "no release without an instance";
  EncodeStatistics t{};
  in->engine->get_statistics(&t);
  EXPECT_EQ(t.frames_in, 0u);
  h264OutVideoFree(in);
}
