// The public header as C and C++ see it, and the shared library's export list.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "enc_avc.h"

extern "C" {
// Defined in public_header.c and declared here by hand, so the two must be changed together. C
// linkage lets the C++ linker find the unmangled names.
size_t c_settings_size(void);
const size_t* c_settings_offsets(void);
size_t c_output_stream_finish_offset(void);
size_t c_host_frame_release_offset(void);
}

TEST(PublicHeader, CAndCppAgreeOnLayout) {
  EXPECT_EQ(c_settings_size(), 8316u);
  // Compared by index, so the order must match both the C list and the expected offsets.
  const size_t cpp[] = {offsetof(EncoderSettings, profile_id),
                        offsetof(EncoderSettings, frame_rate),
                        offsetof(EncoderSettings, num_reference_frames),
                        offsetof(EncoderSettings, fixed_picture_bits),
                        offsetof(EncoderSettings, video_type),
                        offsetof(EncoderSettings, cpu_opt),
                        offsetof(EncoderSettings, min_idr_interval),
                        offsetof(EncoderSettings, masking_strength_extra),
                        offsetof(EncoderSettings, scaling_lists)};
  const size_t expected[] = {0x000, 0x020, 0x028, 0x0a0, 0x70c, 0xb54, 0x1004, 0x1580, 0x1968};
  const size_t* c = c_settings_offsets();
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    EXPECT_EQ(c[i], expected[i]) << i;
    EXPECT_EQ(cpp[i], expected[i]) << i;
  }
  // The entry after the last offset must be the end mark, which catches a field added to the C
  // list but not here.
  EXPECT_EQ(c[sizeof expected / sizeof expected[0]], static_cast<size_t>(-1));
  EXPECT_EQ(c_output_stream_finish_offset(), 0x38u);
  EXPECT_EQ(c_host_frame_release_offset(), 0x70u);
}

// An array of records steps by 8316 bytes: clearing one record touches none of its neighbour.
TEST(PublicHeader, ClearingOneRecordKeepsTheNext) {
  EncoderSettings pair[2];
  std::memset(pair, 0x5a, sizeof pair);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&pair[1]) - reinterpret_cast<unsigned char*>(&pair[0]),
            ENC_AVC_SETTINGS_SIZE);
  // profile_id lies at offset 0 of the second record, so even one byte cleared too far would
  // change the value checked next.
  std::memset(&pair[0], 0, sizeof pair[0]);
  EXPECT_EQ(pair[1].profile_id, 0x5a5a5a5a);
}

// Only h264OutVideo* functions are visible in the shared library.
TEST(PublicHeader, SharedLibraryExportsOnlyTheInterface) {
  // RTLD_NOW resolves the library's function references at load time, so a missing dependency
  // fails here and not at a later call.
  void* lib = dlopen(ENC_AVC_SHARED_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlsym(lib, "h264OutVideoGetAPIExt"), nullptr);
  EXPECT_NE(dlsym(lib, "h264OutVideoGetMaxBitrate"), nullptr);
  for (const char* name : {"h264OutVideoNew", "h264OutVideoFree", "h264OutVideoGetParSets", "h264OutVideoInit",
                           "h264OutVideoPutFrame", "h264OutVideoPutFrameV", "h264OutVideoFlush", "h264OutVideoDone",
                           "h264OutVideoUpdateSettings", "h264OutVideoGetVBVState"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // A C++ function is exported under its mangled name, so looking up the plain name alone could
  // miss one that leaked. Both spellings are tried.
  for (const char* internal : {"api_get_info", "api_print_default", "api_normalise_frame_rate",
                               "_Z12api_get_infojPv", "_Z18set_default_paramsPvP13EncoderParamsP9FrameInfo"})
    EXPECT_EQ(dlsym(lib, internal), nullptr) << internal;
  dlclose(lib);
}
