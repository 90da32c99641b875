// Pass-through of pre-coded access units: the delimiter and parameter-set block, the UMID time
// code, the idr_pic_id rewrite, and units of the wrong form (a failure, with every read inside
// the unit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/au_rig.h"
#include "pipeline/pass_through.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes* b, std::initializer_list<uint8_t> v) { b->insert(b->end(), v); }

// One IDR slice NAL: first_mb 0, slice_type 7, pps 0, frame_num 0000, idr_pic_id ue(id), then
// filler bits of ones.
Bytes idr_slice(uint32_t id, uint8_t header = 0x65) {
  std::string bits = "1" "0001000" "1" "0000";
  const uint32_t v = id + 1;
  int len = 0;
  for (uint32_t t = v; t > 1; t >>= 1) ++len;
  bits += std::string(size_t(len), '0');
  for (int k = len; k >= 0; --k) bits += ((v >> k) & 1) ? '1' : '0';
  while (bits.size() % 8) bits += '1';
  bits += "11111111";
  Bytes b{0, 0, 0, 1, header};
  for (size_t i = 0; i < bits.size(); i += 8)
    b.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
  return b;
}

// The idr_pic_id of a slice made by idr_slice (first byte after the header byte).
uint32_t read_id(const uint8_t* s) {
  uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) bits = (bits << 8) | s[k];
  uint32_t pos = 13;  // after first_mb, slice_type, pps id and frame_num
  auto bit = [&](uint32_t p) { return uint32_t(bits >> (31 - p)) & 1u; };
  int zeros = 0;
  while (bit(pos) == 0) ++zeros, ++pos;
  uint32_t v = 1;
  for (int k = 0; k < zeros; ++k) v = (v << 1) | bit(++pos);
  return v - 1;
}

// A UMID user-data SEI with the time-code item and the six items after it.
Bytes umid_sei(std::initializer_list<uint8_t> tags) {
  Bytes b{0, 0, 0, 1, 0x06, 0x05, 0xFF, 0xF2};
  put(&b, {0xF7, 0x49, 0x3E, 0xB3, 0xD4, 0x00, 0x47, 0x96, 0x86, 0x86, 0xC9, 0x70, 0x7B, 0x64,
           0x37, 0x2A});
  put(&b, {'U', 'M', 'I', 'D'});
  put(&b, {0x13, 0x11, 0xC0, 0x80, 0x11, 0x40, 0xC0, 0x11});  // flags above the digits
  for (uint8_t t : tags) put(&b, {t, 1, 2, 3, 4, 5, 6, 7});
  while (b.size() < 8 + 497) b.push_back(0x22);
  b.push_back(0x80);
  return b;
}

Bytes parameter_block() {
  Bytes b{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x6E};
  b.resize(256, 0);
  put(&b, {0, 0, 0, 1, 0x68, 0xCE});
  b.resize(512, 0);
  put(&b, {0, 0, 0, 1, 0x0C, 0x80});
  return b;
}

struct Fixture {
  au_rig::Rig rig{64, 48, [](EncoderParams& p) {
                    p.TimeScale = 50;
                    p.NumUnitsInTick = 2;
                    p.PicNumOffset = 0;
                  }};
  PassThroughCommand cmd{};
  Bytes out;
  int32_t run(Bytes* unit, int32_t decode_field, int32_t display_field, uint32_t idr_pic_id = 3) {
    cmd.kind = kPassThroughPrecoded;
    cmd.bytes = unit->data();
    cmd.length = uint32_t(unit->size());
    rig.au.precoded_unit = &cmd;
    CodingPicture pic{};
    pic.type = kPictureI;
    pic.flags = kPicFrame | kPicReference | kPicIdr;
    pic.decode_field_number = decode_field;
    pic.display_field_number = display_field;
    pic.idr_pic_id = idr_pic_id;
    const int32_t r = au_encode_picture(&rig.au, &pic, nullptr, 1, 0);
    rig.au.precoded_unit = nullptr;
    out.assign(rig.output.buffer, rig.output.write_ptr);
    unit->resize(cmd.length);
    return r;
  }
};

}  // namespace

TEST(PassThrough, FirstPictureGetsTheStreamsParameterBlock) {
  Fixture f;
  ASSERT_TRUE(f.rig.ready);
  Bytes unit = umid_sei({0x20});
  const Bytes s = idr_slice(4);
  unit.insert(unit.end(), s.begin(), s.end());
  const Bytes original = unit;
  ASSERT_EQ(f.run(&unit, 0, 0), 0);
  ASSERT_EQ(f.out.size(), 518 + unit.size());
  EXPECT_EQ(Bytes(f.out.begin(), f.out.begin() + 6), (Bytes{0, 0, 0, 1, 0x09, 0x10}));
  EXPECT_EQ(f.out[10] & 31, 7);
  EXPECT_EQ(Bytes(f.out.begin() + 256, f.out.begin() + 261), (Bytes{0, 0, 0, 1, 0x68}));
  EXPECT_EQ(Bytes(f.out.begin() + 512, f.out.begin() + 518), (Bytes{0, 0, 0, 1, 0x0C, 0x80}));
  // The unit follows; its time code now reads 00:00:00:00 with the flag bits kept.
  EXPECT_EQ(Bytes(f.out.begin() + 518, f.out.end()), unit);
  const size_t tc = 8 + 16 + 4;
  EXPECT_EQ(unit[tc + 2], 0xC0);
  EXPECT_EQ(unit[tc + 3], 0x80);
}

TEST(PassThrough, FirstPictureKeepsTheUnitsOwnParameterBlock) {
  Fixture f;
  ASSERT_TRUE(f.rig.ready);
  Bytes unit = parameter_block();
  const Bytes sei = umid_sei({0x30});
  unit.insert(unit.end(), sei.begin(), sei.end());
  const Bytes s = idr_slice(4);
  unit.insert(unit.end(), s.begin(), s.end());
  const size_t before = unit.size();
  ASSERT_EQ(f.run(&unit, 0, 0), 0);
  // Delimiter, parameter sets and filler are the unit's own; nothing is written before them.
  EXPECT_EQ(unit.size(), before);
  EXPECT_EQ(f.out, unit);
  EXPECT_EQ(Bytes(f.out.begin() + 512, f.out.begin() + 518), (Bytes{0, 0, 0, 1, 0x0C, 0x80}));
}

TEST(PassThrough, LaterPictureDropsTheUnitsBlockAndRestampsTheTimeCode) {
  Fixture f;
  ASSERT_TRUE(f.rig.ready);
  Bytes unit = parameter_block();
  const Bytes sei = umid_sei({0x14, 0x30, 0x62, 0x63, 0x64, 0x41});
  unit.insert(unit.end(), sei.begin(), sei.end());
  const Bytes s = idr_slice(5);
  unit.insert(unit.end(), s.begin(), s.end());
  const size_t before = unit.size();
  // Field 2 x 1523 at 25 frames per second: 00:01:00:23 (frame 1523).
  ASSERT_EQ(f.run(&unit, 2, 2 * 1523), 0);
  EXPECT_EQ(unit.size(), before - 518);
  ASSERT_EQ(f.out.size(), 6 + unit.size());
  EXPECT_EQ(Bytes(f.out.begin(), f.out.begin() + 6), (Bytes{0, 0, 0, 1, 0x09, 0x10}));
  const uint8_t* item = unit.data() + 8 + 16 + 4;
  EXPECT_EQ(item[2], 0xC0 | 0x23);  // frames
  EXPECT_EQ(item[3], 0x80 | 0x00);  // seconds
  EXPECT_EQ(item[5], 0x80 | 0x01);  // minutes: bit 7 takes the old bit 6 (25 family)
  EXPECT_EQ(item[6], 0xC0 | 0x00);  // hours
  // Items tagged 0x14, 0x62, 0x63, 0x64 are blanked but for their last byte.
  for (int k = 0; k < 6; ++k) {
    const uint8_t* it = item + 8 * (k + 1);
    const bool blank = k == 0 || k == 2 || k == 3 || k == 4;
    EXPECT_EQ(it[0] == 0xFF && it[6] == 0xFF, blank) << "item " << k;
    EXPECT_EQ(it[7], 7);
  }
}

TEST(PassThrough, RepeatedIdrPicIdOfTenSliceUnitsIsRewritten) {
  Fixture f;
  ASSERT_TRUE(f.rig.ready);
  Bytes first, second;
  for (int k = 0; k < 10; ++k) {
    const Bytes s = idr_slice(4);
    first.insert(first.end(), s.begin(), s.end());
    second.insert(second.end(), s.begin(), s.end());
  }
  // The picture's own idr_pic_id 5 maps to 4: the first unit's slices become 3.
  ASSERT_EQ(f.run(&first, 2, 2, 5), 0);
  EXPECT_EQ(read_id(first.data() + 5), 3u);
  // The second continues from the last value left (3): its slices carrying 4 are not changed,
  // those carrying the last value would be.
  ASSERT_EQ(f.run(&second, 4, 4, 3), 0);
  EXPECT_EQ(read_id(second.data() + 5), 4u);
}

TEST(PassThrough, UnitsOfTheWrongFormFailWithoutAppending) {
  Fixture f;
  ASSERT_TRUE(f.rig.ready);
  struct Bad {
    const char* name;
    Bytes unit;
    int32_t decode_field;
  };
  Bytes forbidden = idr_slice(4, 0xE5);
  Bytes second_aud{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x06, 0x05, 0x01, 0x00, 0x80,
                   0, 0, 0, 1, 0x09, 0x10};
  Bytes short_block = parameter_block();
  short_block.resize(300);  // the SPS claims a block that the unit does not hold
  Bytes later_short{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x6E, 1, 2};
  Bytes umid_cut = umid_sei({});
  umid_cut.resize(8 + 10);  // a UMID-sized payload cut inside its UUID
  Bytes no_start{1, 2, 3, 4, 5};
  const Bad cases[] = {{"forbidden_zero_bit", forbidden, 2},
                       {"second delimiter", second_aud, 2},
                       {"short parameter block", short_block, 0},
                       {"later picture, short block", later_short, 2},
                       {"UMID payload cut", umid_cut, 2},
                       {"no start code", no_start, 2}};
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes unit = c.unit;
    EXPECT_EQ(f.run(&unit, c.decode_field, c.decode_field), -1);
    // Nothing of the unit was appended (only a fresh delimiter, or the stream's block).
    for (size_t i = 0; i + 4 < f.out.size(); ++i) {
      if (f.out[i] != 0 || f.out[i + 1] != 0 || f.out[i + 2] != 0 || f.out[i + 3] != 1) continue;
      EXPECT_TRUE((f.out[i + 4] & 31) == 9 || (f.out[i + 4] & 31) == 7 ||
                    (f.out[i + 4] & 31) == 8 || (f.out[i + 4] & 31) == 12)
          << "unit of type " << (f.out[i + 4] & 31) << " appended";
    }
  }
}
