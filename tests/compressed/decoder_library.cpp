// Loading the decoder library and the feed loop of the decode mode, driven by the stand-in
// libraries built beside the tests (tests/compressed/fake_decoder), whose behaviour each test
// scripts through FAKE_DECODER_SCRIPT.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/compressed_feed.h"
#include "compressed/fake_decoder/fake_log.h"
#include "input/compressed_input.h"
#include "input/decoder_library.h"
#include "platform/module_loader.h"

using compressed_test::Bytes;
using compressed_test::cat;
using compressed_test::nal;

namespace {

const std::string kRoot = FAKE_DECODER_ROOT;

// The log of the stand-in loaded from `dir`, reached while the decoder holds it open.
const FakeLog* fake_log(const std::string& file) {
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  auto fn = reinterpret_cast<const void* (*)()>(dlsym(h, "fake_decoder_log"));
  const FakeLog* log = fn != nullptr ? static_cast<const FakeLog*>(fn()) : nullptr;
  dlclose(h);  // drops only the reference taken here
  return log;
}

class DecoderLibraryTest : public ::testing::Test {
 protected:
  void script(const char* text) { setenv("FAKE_DECODER_SCRIPT", text, 1); }
  void TearDown() override { unsetenv("FAKE_DECODER_SCRIPT"); }
};

// Three pictures, the second of two slices: four units.
Bytes stream_of_slices() {
  return cat({nal(0x67, {0x42, 0x00, 0x1E, 0xF4, 0x0B, 0x04, 0xB2}), nal(0x68, {0xCE, 0x38, 0x80}),
              nal(0x65, {0x88, 0x84, 0x21, 0x01}), nal(0x41, {0x9A, 0x02, 0x02}),
              nal(0x41, {0x52, 0x9A, 0x03}), nal(0x41, {0x9A, 0x02, 0x04})});
}

compressed_test::FeedOutcome decode(const std::string& dir, const Bytes& stream,
                                    std::vector<DecodedPicture>* pictures = nullptr,
                                    std::vector<Bytes>* planes = nullptr, size_t chunk = 5) {
  CompressedInputParams p{0, 0, 25, 1, dir.empty() ? nullptr : dir.c_str(), 4096};
  CompressedInput* in = pt_create_input(&p);
  EXPECT_NE(in, nullptr);
  auto out = compressed_test::feed_stream(in, stream, [&](size_t) { return chunk; },
                                          [&](const DecodedPicture& pic) {
    if (pictures != nullptr) pictures->push_back(pic);
    if (planes != nullptr) {
      // Copies the planes by name: luma rows, then Cb, then Cr.
      Bytes b;
      const int32_t cw = (pic.width + 1) / 2, ch = (pic.height + 1) / 2;
      for (int32_t y = 0; y < pic.height; ++y) b.insert(b.end(), pic.luma + y * pic.luma_stride, pic.luma + y * pic.luma_stride + pic.width);
      for (int32_t y = 0; y < ch; ++y) b.insert(b.end(), pic.cb + y * pic.chroma_stride, pic.cb + y * pic.chroma_stride + cw);
      for (int32_t y = 0; y < ch; ++y) b.insert(b.end(), pic.cr + y * pic.chroma_stride, pic.cr + y * pic.chroma_stride + cw);
      planes->push_back(b);
    }
  });
  pt_destroy_input(in);
  return out;
}

Bytes expected_planes(int32_t w, int32_t h, uint32_t pic) {
  Bytes b;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) b.push_back(static_cast<uint8_t>(x + 2 * y + 7 * pic));
  const size_t chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
  b.insert(b.end(), chroma, static_cast<uint8_t>(0x40 + pic));
  b.insert(b.end(), chroma, static_cast<uint8_t>(0xC0 + pic));
  return b;
}

TEST_F(DecoderLibraryTest, LoaderOpensOnlyAbsolutePaths) {
  DecoderLibrary lib;
  pt_lib_init(&lib);
  EXPECT_EQ(pt_lib_load(&lib, "relative/dir", "lumoro", nullptr), 0u);
  EXPECT_EQ(pt_lib_load(&lib, (kRoot + "/lumoro").c_str(), "../lumoro/lumoro", nullptr), 0u);
  EXPECT_EQ(pt_lib_load(&lib, (kRoot + "/missing").c_str(), "lumoro", nullptr), 0u);
  EXPECT_EQ(lib.last_error, kPlatModuleOpenFailed);
  EXPECT_EQ(lib.loaded, 0u);
  ASSERT_EQ(pt_lib_load(&lib, (kRoot + "/lumoro").c_str(), "lumoro", nullptr), 1u);
  EXPECT_EQ(std::string(lib.path), kRoot + "/lumoro/liblumoro.so");
  EXPECT_NE(pt_lib_get_entry(&lib, "lumoro_create"), nullptr);
  EXPECT_EQ(pt_lib_get_entry(&lib, "no_such_entry"), nullptr);
  EXPECT_EQ(lib.last_error, kPlatModuleNoSymbol);
  pt_lib_unload(&lib);
  EXPECT_EQ(lib.loaded, 0u);
  EXPECT_EQ(pt_lib_get_entry(&lib, "lumoro_create"), nullptr);
  PlatModule m;
  EXPECT_EQ(plat_module_open(&m, "liblumoro.so", nullptr, 0), kPlatModuleNotAbsolute);
  EXPECT_EQ(m.handle, nullptr);
}

TEST_F(DecoderLibraryTest, OwnDirectoryIsTheExecutablesWhenLinkedIn) {
  char dir[1024];
  ASSERT_TRUE(plat_module_own_directory(dir, sizeof(dir)));
  char exe[1024];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  EXPECT_EQ(std::string(exe).substr(0, std::string(exe).rfind('/')), std::string(dir));
  char tiny[4];
  EXPECT_FALSE(plat_module_own_directory(tiny, sizeof(tiny)));
  EXPECT_EQ(tiny[0], '\0');
}

TEST_F(DecoderLibraryTest, LoadFailuresLeaveNothingLoaded) {
  struct Case {
    const char* name;
    std::string dir;
    const char* script;
    uint32_t error;
  };
  const Case cases[] = {
      {"missing library", kRoot + "/missing", "", kDecoderNotFound},
      {"relative directory", "fake_decoder/lumoro", "", kDecoderNoDirectory},
      {"missing entry point", kRoot + "/noentry", "", kDecoderNoEntryPoint},
      {"entry point gives no object", kRoot + "/lumoro", "create=null", kDecoderCreateFailed},
      {"object without feed", kRoot + "/lumoro", "feed=null", kDecoderBadObject},
      {"object without control", kRoot + "/lumoro", "control=null", kDecoderBadObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    DecoderSession d;
    pt_decoder_init(&d);
    EXPECT_EQ(pt_load_decoder(&d, c.dir.c_str()), -1);
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.library.loaded, 0u);
    EXPECT_EQ(d.decoder, nullptr);
    EXPECT_EQ(dlopen((kRoot + "/lumoro/liblumoro.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    pt_unload_decoder(&d);
    // Through the input: the first closed unit fails the step with the decoder's reason.
    const auto out = decode(c.dir, stream_of_slices());
    EXPECT_EQ(out.final_state, kCompressedFailed);
    EXPECT_EQ(out.error, kCompressedDecoderFailed);
    EXPECT_EQ(out.error_text, pt_decoder_error_text(c.error));
    EXPECT_EQ(out.pictures, 0u);
  }
}

TEST_F(DecoderLibraryTest, StartsTheDecoderAndFetchesEveryPicture) {
  script("");
  DecoderSession d;
  pt_decoder_init(&d);
  ASSERT_EQ(pt_load_decoder(&d, (kRoot + "/lumoro").c_str()), 0);
  const FakeLog* log = fake_log(kRoot + "/lumoro/liblumoro.so");
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(log->control_count, 3u);
  EXPECT_EQ(log->controls[0], kDecoderStart);
  EXPECT_EQ(log->controls[1], kDecoderConfigure);
  EXPECT_EQ(log->controls[2], kDecoderRun);
  EXPECT_EQ(log->configure[0], -1);
  EXPECT_EQ(log->configure[1], -1);
  EXPECT_EQ(log->configure[2], -1);
  EXPECT_EQ(log->configure[3], 0);
  const Bytes unit = {0, 0, 1, 0x65, 0x88, 0x84};
  uint32_t read = 0;
  EXPECT_EQ(pt_decode_step(&d, unit.data(), static_cast<uint32_t>(unit.size()), &read), 2);
  EXPECT_EQ(read, unit.size());
  EXPECT_EQ(d.flush, 0u);
  EXPECT_EQ(log->buffer_ready_argument, 16u);
  EXPECT_EQ(d.record.fourcc, kFourccYV12);
  EXPECT_EQ(d.record.cr, d.record.luma + 16 * 16);  // YV12: Cr right behind luma
  EXPECT_EQ(d.record.cb, d.record.cr + 8 * 8);
  pt_unload_decoder(&d);
  EXPECT_EQ(dlopen((kRoot + "/lumoro/liblumoro.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(DecoderLibraryTest, SecondNameAndOwnDirectory) {
  script("");
  // Only the second name in the folder.
  std::vector<Bytes> planes;
  auto out = decode(kRoot + "/tavish", stream_of_slices(), nullptr, &planes);
  EXPECT_EQ(out.pictures, 4u);
  EXPECT_EQ(out.final_state, kCompressedEnd);
  // No folder given: the library beside our own code (here: beside the test executable).
  out = decode("", stream_of_slices(), nullptr, &planes);
  EXPECT_EQ(out.pictures, 4u);
  EXPECT_EQ(out.final_state, kCompressedEnd);
}

TEST_F(DecoderLibraryTest, FeedLoopStates) {
  struct Case {
    const char* name;
    const char* script;
    int32_t final_state;
    uint32_t error;
    uint32_t pictures;
  };
  // Each unit taken in full is one picture of the stand-in; the end of the input's stream goes
  // to the decoder as a unit of its own, which ends it.
  const Case cases[] = {
      {"whole units", "", kCompressedEnd, 0, 4},
      {"three bytes a call", "take=3", kCompressedEnd, 0, 4},
      // A picture comes after the first two bytes of each unit, the end-of-sequence unit
      // among them; the rest of every unit is fed on the next calls, which consume nothing.
      {"picture before the unit is taken", "early;take=2", kCompressedEnd, 0, 5},
      {"end of stream from the decoder", "eos_after=2", kCompressedEnd, 0, 2},
      {"stalls", "stall_after=30", kCompressedFailed, kDecoderStalled, 1},
      {"stalls at once", "stall_after=0", kCompressedFailed, kDecoderStalled, 0},
      {"pictures without input", "idle_ready", kCompressedFailed, kDecoderStalled, 32},
      {"no size pointer", "size_null", kCompressedFailed, kDecoderBadSize, 0},
      {"picture too large", "sizes=20000x16", kCompressedFailed, kDecoderBadSize, 0},
      {"takes more than given", "overtake", kCompressedFailed, kDecoderOvertook, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    const auto out = decode(kRoot + "/lumoro", stream_of_slices());
    EXPECT_FALSE(out.stuck);
    EXPECT_EQ(out.final_state, c.final_state);
    if (c.final_state == kCompressedFailed) {
      EXPECT_EQ(out.error, kCompressedDecoderFailed);
      EXPECT_EQ(out.error_text, pt_decoder_error_text(c.error));
    }
    EXPECT_EQ(out.pictures, c.pictures);
  }
}

TEST_F(DecoderLibraryTest, PicturesThatGrowGetALargerBufferAndKeepTheirPlanesApart) {
  // Sizes change from picture to picture, odd ones among them; every picture arrives whole,
  // its Cb and Cr planes where their names say.
  script("sizes=16x16,64x48,33x17,8x8,96x96");
  std::vector<DecodedPicture> pics;
  std::vector<Bytes> planes;
  const auto out = decode(kRoot + "/lumoro", stream_of_slices(), &pics, &planes, 2);
  ASSERT_EQ(out.pictures, 4u);
  const int32_t sizes[4][2] = {{16, 16}, {64, 48}, {33, 17}, {8, 8}};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pics[i].width, sizes[i][0]);
    EXPECT_EQ(pics[i].height, sizes[i][1]);
    EXPECT_EQ(pics[i].fourcc, kFourccYV12);
    EXPECT_EQ(pics[i].luma, pics[i].data);
    EXPECT_EQ(pics[i].cr, pics[i].luma + sizes[i][0] * sizes[i][1]);
    EXPECT_EQ(planes[i], expected_planes(sizes[i][0], sizes[i][1], i));
  }
}

}  // namespace
