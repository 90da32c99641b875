// User data of the picture's own chain (carried with its lookahead slot): the first entry, when
// pending or sent with data and a positive length, goes into the picture's second SEI unit (the
// one with the picture timing) as user_data_registered_itu_t_t35 (kind 1) or
// user_data_unregistered (kind 2), once per frame, also when the picture is coded again; every
// entry of the chain is done afterwards. Entries without data, of length 0 or too long for the
// header writer are not written. The streams decode in ffmpeg without a message.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bitstream/sei_writer.h"
#include "common/au_rig.h"
#include "common/stream_units.h"
#include "common/test_util.h"

namespace {

struct Carried {
  int access_unit;  // index of the access unit (its first slice) holding the message
  int type;
  std::vector<uint8_t> payload;
  bool with_timing;  // in the same SEI unit as a picture timing message
};

// User-data messages of a stream, by the picture (primary slice with first_mb_in_slice 0) they
// precede.
std::vector<Carried> user_data_of(const std::vector<uint8_t>& stream) {
  std::vector<Carried> found;
  int pictures = 0;
  for (const test_stream::ParsedNal& n : test_stream::split_nal_units(stream)) {
    if ((n.type == 1 || n.type == 5) && !n.rbsp.empty() && (n.rbsp[0] & 0x80) != 0) ++pictures;
    if (n.type != 6) continue;
    const std::vector<test_stream::SeiMessage> m = test_stream::split_sei_messages(n.rbsp);
    bool timing = false;
    for (const test_stream::SeiMessage& x : m) timing = timing || x.type == 1;
    for (const test_stream::SeiMessage& x : m)
      if (x.type == 4 || x.type == 5) found.push_back({pictures, x.type, x.payload, timing});
  }
  return found;
}

struct Cell {
  const char* name;
  int kind;          // 1 registered, 2 unregistered
  uint32_t length;   // bytes of the entry
  bool data;         // the entry has a data pointer
  bool fields;       // the frame is coded as a field pair
  bool coded_again;  // a maximum slice size makes the first picture be coded more than once
  bool carried;
};

const Cell kCells[] = {
    {"registered entry", 1, 40, true, false, false, true},
    {"unregistered entry, the picture coded again", 2, 46, true, false, true, true},
    {"registered entry, field pair", 1, 25, true, true, false, true},
    {"entry without data", 2, 40, false, false, false, false},
    {"entry of length 0", 1, 0, true, false, false, false},
    {"entry longer than the header writer", 2, 3u << 20, true, false, false, false},
};

}  // namespace

TEST(AccessUnitUserData, ThePicturesOwnFirstEntryGoesIntoItsSecondSei) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const Cell& c : kCells) {
    SCOPED_TRACE(c.name);
    au_rig::Rig rig(64, 64, [&](EncoderParams& p) {
      p.SeiMessages = kSeiPicTiming | kSeiUserDataRegistered | kSeiUserDataUnregistered;
      p.InterlaceMode = c.fields ? 1 : 0;
      if (c.coded_again) p.MaxSliceBits = 3000;
    }, 2);
    ASSERT_TRUE(rig.ready);
    std::vector<uint8_t> bytes(c.length);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 11);
    if (c.kind == 1 && !bytes.empty()) bytes[0] = 0xB5;  // a country code without extension
    // A second entry behind the first: only the first is written, both are done afterwards.
    const uint8_t other_bytes[20] = {1, 2, 3};
    UserDataEntry other{2, 20, other_bytes, 1, nullptr};
    UserDataEntry first{c.kind, c.length, c.data ? bytes.data() : nullptr, 1, &other};
    LookaheadSlot with_data{};
    with_data.option_chain = &first;
    LookaheadSlot without{};

    for (int k = 0; k < 2; ++k) {
      rig.slot = k == 0 ? &with_data : &without;
      const picture_coder::Frame f = rig.content(uint32_t(60 + k));
      const PictureType type = k == 0 ? kPictureI : kPictureP;
      testing::internal::CaptureStdout();
      if (c.fields) {
        rig.code_fields(f, type, kPictureP, k == 0, true, 2 * k, k);
      } else {
        rig.code(f, type, k == 0, true, 2 * k, k);
      }
      testing::internal::GetCapturedStdout();
      if (::testing::Test::HasFatalFailure()) return;
      if (k == 0 && c.coded_again) {
        EXPECT_GT(rig.au.encodes, 1);
      }
    }
    EXPECT_EQ(first.state, 0);
    EXPECT_EQ(other.state, 0);

    const std::vector<Carried> found = user_data_of(rig.stream);
    if (c.carried) {
      ASSERT_EQ(found.size(), 1u) << "user data written once, with the first picture";
      EXPECT_EQ(found[0].access_unit, 0);
      EXPECT_EQ(found[0].type, c.kind == 1 ? 4 : 5);
      EXPECT_TRUE(found[0].payload == bytes) << "payload differs from the entry's bytes";
      EXPECT_TRUE(found[0].with_timing) << "not in the SEI unit of the picture timing";
    } else {
      EXPECT_TRUE(found.empty());
    }

    const test_util::DecodeResult d = test_util::ffmpeg_decode(rig.stream, rig.pix_fmt());
    EXPECT_EQ(d.status, 0) << d.log;
    EXPECT_TRUE(d.log.empty()) << d.log;
    EXPECT_TRUE(d.frames == rig.raw_recon()) << "decoded pictures differ from the reconstruction";
  }
}
