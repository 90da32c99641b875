// The C host of c_host.c against the exported functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
int c_host_new_free(int32_t video_type, int* info_lines);
int32_t c_host_parameter_sets(int32_t video_type, uint8_t* buffer, uint32_t* size);
int c_host_wrong_calls(int64_t* results);
}

namespace {

TEST(CHost, NewAndFreeFromPresets) {
  for (int32_t type : {0, 9, 18}) {
    int info = 0;
    EXPECT_EQ(c_host_new_free(type, &info), 0) << type;
    // "Creating ...", "  Version: ...", "  Platform: ..." through the host's printer.
    EXPECT_EQ(info, 3) << type;
  }
}

TEST(CHost, ParameterSetsOfAPreset) {
  std::vector<uint8_t> buffer(4096, 0);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  // `size` goes in as the buffer's capacity and comes back as the number of bytes used.
  ASSERT_EQ(c_host_parameter_sets(0, buffer.data(), &size), 0);
  ASSERT_GT(size, 8u);
  ASSERT_LT(size, buffer.size());
  // Two units with start codes: an SPS (type 7) first, a PPS (type 8) after it.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0);
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(buffer[3], 1);
  // The low five bits of the header byte hold the unit type: 0x67 & 0x1f is 7.
  EXPECT_EQ(buffer[4] & 0x1f, 7);
  size_t second = 0;
  // Starts past the first start code; `i + 4 < size` keeps the type byte after a match inside the
  // written data.
  for (size_t i = 4; i + 4 < size; ++i) {
    if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 0 && buffer[i + 3] == 1) {
      second = i;
      break;
    }
  }
  // Zero can only mean no match, since the search begins at 4.
  ASSERT_NE(second, 0u);
  EXPECT_EQ(buffer[second + 4] & 0x1f, 8);
}

TEST(CHost, WrongCallsGiveTheirErrorResults) {
  // The callee gets no length, so this array must hold every result it writes.
  int64_t r[16] = {};
  const int n = c_host_wrong_calls(r);
  ASSERT_EQ(n, 9);
  EXPECT_EQ(r[0], 1) << "New with null settings is null";
  EXPECT_EQ(r[1], 1) << "New with a record the validator rejects is null";
  EXPECT_EQ(r[2], 1) << "GetParSets with null settings";
  EXPECT_EQ(r[3], 1) << "GetParSets with a null buffer";
  EXPECT_EQ(r[4], 1) << "GetParSets with a null size pointer";
  EXPECT_EQ(r[5], 1) << "GetParSets into 8 bytes";
  // The word went in as 8, so a larger value shows the call replaced it.
  EXPECT_GT(r[6], 8) << "the size word says what the units need";
  EXPECT_EQ(r[7], 1) << "a buffer that is too small stays untouched";
  EXPECT_EQ(r[8], 0) << "GetMaxBitrate(null)";
}

}  // namespace
