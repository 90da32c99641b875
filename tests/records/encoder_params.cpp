// Engine parameter defaults and the configuration key table.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "params/config_keys.h"
#include "common/encoder_params.h"

namespace {

// Pins the parameter defaults and the configuration key table by comparing them with lists kept by
// hand in this test. For the defaults, a record is filled with junk, passed to set_default_params
// and read back field by field through stored offsets. For the key table, cfg_build_key_table is
// run over local structures, and each row's name, target address and type is compared with the
// expected one before lookups by name are tried. The lists are separate from the code they check,
// so a new parameter or a moved row has to be entered here too.
struct IntDefault {
  // Used only in the failure message; the comparison itself goes by offset.
  const char* name;
  // Byte offset within EncoderParams, which lets one loop check fields that have nothing in common
  // but their width.
  size_t offset;
  // Signed, since a number of defaults are -1.
  int32_t value;
};

// Every 32-bit field with a default, as the engine documents it.
const IntDefault kIntDefaults[] = {
  {"Profile", offsetof(EncoderParams, Profile), 77},
  {"Level", offsetof(EncoderParams, Level), 100},
  {"ChromaFormat", offsetof(EncoderParams, ChromaFormat), 1},
  {"EntropyMode", offsetof(EncoderParams, EntropyMode), 1},
  {"TransformType", offsetof(EncoderParams, TransformType), 0},
  {"LosslessCompression", offsetof(EncoderParams, LosslessCompression), 0},
  {"BitDepthLuma", offsetof(EncoderParams, BitDepthLuma), 8},
  {"BitDepthChroma", offsetof(EncoderParams, BitDepthChroma), 8},
  {"InterlaceMode", offsetof(EncoderParams, InterlaceMode), 0},
  {"TopFieldFirst", offsetof(EncoderParams, TopFieldFirst), 1},
  {"SliceMode", offsetof(EncoderParams, SliceMode), 0},
  {"SliceArgument", offsetof(EncoderParams, SliceArgument), 0},
  {"MaxIntraPeriod", offsetof(EncoderParams, MaxIntraPeriod), 300},
  {"MinIntraPeriod", offsetof(EncoderParams, MinIntraPeriod), 1},
  {"BFramesCount", offsetof(EncoderParams, BFramesCount), 1},
  {"BFramesReference", offsetof(EncoderParams, BFramesReference), 0},
  {"PyramidCoding", offsetof(EncoderParams, PyramidCoding), 0},
  {"EnableSCD", offsetof(EncoderParams, EnableSCD), 1},
  {"AdaptiveB", offsetof(EncoderParams, AdaptiveB), 0},
  {"IDRPeriod", offsetof(EncoderParams, IDRPeriod), 1},
  {"FixedIPosition", offsetof(EncoderParams, FixedIPosition), 0},
  {"IsolatedGops", offsetof(EncoderParams, IsolatedGops), 0},
  {"RCMode", offsetof(EncoderParams, RCMode), 1},
  {"QuantI", offsetof(EncoderParams, QuantI), 25},
  {"QuantP", offsetof(EncoderParams, QuantP), 25},
  {"QuantB", offsetof(EncoderParams, QuantB), 28},
  {"QuantBR", offsetof(EncoderParams, QuantBR), 28},
  {"QuantMin", offsetof(EncoderParams, QuantMin), 0},
  {"QuantMax", offsetof(EncoderParams, QuantMax), 51},
  {"CbOffset", offsetof(EncoderParams, CbOffset), -1},
  {"CrOffset", offsetof(EncoderParams, CrOffset), -1},
  {"AvgBitrate", offsetof(EncoderParams, AvgBitrate), 500000},
  {"HssRate", offsetof(EncoderParams, HssRate), 1500000},
  {"CpbSize", offsetof(EncoderParams, CpbSize), 1000000},
  {"UseNalHRD", offsetof(EncoderParams, UseNalHRD), 1},
  {"UseVclHRD", offsetof(EncoderParams, UseVclHRD), 0},
  {"MaxPictureBits", offsetof(EncoderParams, MaxPictureBits), 0},
  {"CpbFullness", offsetof(EncoderParams, CpbFullness), 500000},
  {"CpbFullnessTarget", offsetof(EncoderParams, CpbFullnessTarget), 0},
  {"CpbFullnessUnits", offsetof(EncoderParams, CpbFullnessUnits), 2},
  {"CpbRemovalDelay", offsetof(EncoderParams, CpbRemovalDelay), 0},
  {"MaskingStrengthLuma", offsetof(EncoderParams, MaskingStrengthLuma), 0},
  {"MaskingStrengthContr", offsetof(EncoderParams, MaskingStrengthContr), 0},
  {"MaskingStrengthCplx", offsetof(EncoderParams, MaskingStrengthCplx), 0},
  {"Pass", offsetof(EncoderParams, Pass), 0},
  {"StatsFirstRecord", offsetof(EncoderParams, StatsFirstRecord), 0},
  {"StatsRecordCount", offsetof(EncoderParams, StatsRecordCount), 0},
  {"EnableME", offsetof(EncoderParams, EnableME), 1},
  {"SubPelMode", offsetof(EncoderParams, SubPelMode), 2},
  {"SubBlockMode", offsetof(EncoderParams, SubBlockMode), 1},
  {"WeightedPred", offsetof(EncoderParams, WeightedPred), 1},
  {"WeightedBiPred", offsetof(EncoderParams, WeightedBiPred), 0},
  {"NumRefFrames", offsetof(EncoderParams, NumRefFrames), 4},
  {"SearchRange", offsetof(EncoderParams, SearchRange), 511},
  {"OutOfPicMVs", offsetof(EncoderParams, OutOfPicMVs), 1},
  {"ConstrainedME", offsetof(EncoderParams, ConstrainedME), 0},
  {"MaxL0Active", offsetof(EncoderParams, MaxL0Active), -1},
  {"MaxL1Active", offsetof(EncoderParams, MaxL1Active), -1},
  {"EnableIntra_16x16", offsetof(EncoderParams, EnableIntra_16x16), 1},
  {"EnableIntra_8x8", offsetof(EncoderParams, EnableIntra_8x8), 1},
  {"EnableIntra_4x4", offsetof(EncoderParams, EnableIntra_4x4), 1},
  {"EnableIntra_PCM", offsetof(EncoderParams, EnableIntra_PCM), 0},
  {"EnableInter_16x16", offsetof(EncoderParams, EnableInter_16x16), 1},
  {"EnableInter_8x8", offsetof(EncoderParams, EnableInter_8x8), 1},
  {"EnableInter_4x4", offsetof(EncoderParams, EnableInter_4x4), 1},
  {"EnableInter_PCM", offsetof(EncoderParams, EnableInter_PCM), 0},
  {"DeblockMode", offsetof(EncoderParams, DeblockMode), 0},
  {"AlphaC0Offset", offsetof(EncoderParams, AlphaC0Offset), 0},
  {"BetaOffset", offsetof(EncoderParams, BetaOffset), 0},
  {"AdaptiveStrength", offsetof(EncoderParams, AdaptiveStrength), 0},
  {"UseScalingMatrix", offsetof(EncoderParams, UseScalingMatrix), 0},
  {"UseOffsetsMatrix", offsetof(EncoderParams, UseOffsetsMatrix), 0},
  {"RDOMode", offsetof(EncoderParams, RDOMode), 1},
  {"FastIntraDecision", offsetof(EncoderParams, FastIntraDecision), 0},
  {"FastInterDecision", offsetof(EncoderParams, FastInterDecision), 0},
  {"FastMRME", offsetof(EncoderParams, FastMRME), 0},
  {"FastSBME", offsetof(EncoderParams, FastSBME), 0},
  {"HadamardTransform", offsetof(EncoderParams, HadamardTransform), 1},
  {"QuantOptimization", offsetof(EncoderParams, QuantOptimization), 2},
  {"GrainOptimization", offsetof(EncoderParams, GrainOptimization), 0},
  {"FGOStrength", offsetof(EncoderParams, FGOStrength), 0},
  {"Lambda", offsetof(EncoderParams, Lambda), 85},
  {"VUIFlags", offsetof(EncoderParams, VUIFlags), 0},
  {"SAR_IDC", offsetof(EncoderParams, SAR_IDC), 300},
  {"PAR_Width", offsetof(EncoderParams, PAR_Width), -1},
  {"PAR_Height", offsetof(EncoderParams, PAR_Height), -1},
  {"SAR_Width", offsetof(EncoderParams, SAR_Width), -1},
  {"SAR_Height", offsetof(EncoderParams, SAR_Height), -1},
  {"TimeScale", offsetof(EncoderParams, TimeScale), 27000000},
  {"NumUnitsInTick", offsetof(EncoderParams, NumUnitsInTick), 1080000},
  {"FixedFrameRate", offsetof(EncoderParams, FixedFrameRate), 1},
  {"TickDoubling", offsetof(EncoderParams, TickDoubling), 0},
  {"VideoFormat", offsetof(EncoderParams, VideoFormat), 0},
  {"VideoFullRange", offsetof(EncoderParams, VideoFullRange), 0},
  {"DenoiseStrengthY", offsetof(EncoderParams, DenoiseStrengthY), 0},
  {"DenoiseStrengthC", offsetof(EncoderParams, DenoiseStrengthC), 0},
  {"BlackLevel", offsetof(EncoderParams, BlackLevel), 0},
  {"AuxFormatIdc", offsetof(EncoderParams, AuxFormatIdc), -1},
  {"BitDepthAux", offsetof(EncoderParams, BitDepthAux), 8},
  {"AlphaIncrFlag", offsetof(EncoderParams, AlphaIncrFlag), 0},
  {"AlphaOpaqueValue", offsetof(EncoderParams, AlphaOpaqueValue), 0},
  {"AlphaTransparentValue", offsetof(EncoderParams, AlphaTransparentValue), 0},
  {"AnnexB", offsetof(EncoderParams, AnnexB), 1},
  {"WriteAUD", offsetof(EncoderParams, WriteAUD), 0},
  {"WriteEOS", offsetof(EncoderParams, WriteEOS), 0},
  {"WriteTS", offsetof(EncoderParams, WriteTS), 0},
  {"WriteSingleSEI", offsetof(EncoderParams, WriteSingleSEI), 0},
  {"WriteSPS", offsetof(EncoderParams, WriteSPS), 0},
  {"WritePPS", offsetof(EncoderParams, WritePPS), 0},
  {"Log2MaxPOC", offsetof(EncoderParams, Log2MaxPOC), 8},
  {"Log2MaxFrameNum", offsetof(EncoderParams, Log2MaxFrameNum), 8},
  {"PocType", offsetof(EncoderParams, PocType), 0},
  {"PicOrderPresent", offsetof(EncoderParams, PicOrderPresent), 0},
  {"StreamType", offsetof(EncoderParams, StreamType), 2},
  {"FrameMBsMode", offsetof(EncoderParams, FrameMBsMode), 0},
  {"SeiMessages", offsetof(EncoderParams, SeiMessages), 0},
  {"PicNumOffset", offsetof(EncoderParams, PicNumOffset), 0},
  {"TimestampFieldOffset", offsetof(EncoderParams, TimestampFieldOffset), 0},
  {"VideoPulldown", offsetof(EncoderParams, VideoPulldown), 0},
  {"VideoType", offsetof(EncoderParams, VideoType), 2},
  {"AvcIntraFormat", offsetof(EncoderParams, AvcIntraFormat), 0},
  {"DropFrameTimecode", offsetof(EncoderParams, DropFrameTimecode), 0},
  {"CpuOpt", offsetof(EncoderParams, CpuOpt), 0},
  {"NumThreads", offsetof(EncoderParams, NumThreads), 0},
  {"LiveMode", offsetof(EncoderParams, LiveMode), 0},
  {"Buffering", offsetof(EncoderParams, Buffering), 3},
  {"EncodingBuffering", offsetof(EncoderParams, EncodingBuffering), 0},
  {"CalcQuality", offsetof(EncoderParams, CalcQuality), 0},
  {"PrintProgress", offsetof(EncoderParams, PrintProgress), 0},
  {"PreciseTimeMeasurement", offsetof(EncoderParams, PreciseTimeMeasurement), 0},
  {"PictureThread", offsetof(EncoderParams, PictureThread), 1},
  {"BitRateScale", offsetof(EncoderParams, BitRateScale), 0},
  {"CpbSizeScale", offsetof(EncoderParams, CpbSizeScale), 0},
  {"AIRMode", offsetof(EncoderParams, AIRMode), 0},
  {"ConstrainedIntraPred", offsetof(EncoderParams, ConstrainedIntraPred), 0},
};

// Copies the bytes out, which avoids alignment and aliasing trouble. The offset must belong to a
// field of exactly 4 bytes: for a wider one such as a pointer, only part of the value would be
// read. Unsigned fields work too, as their bits are simply taken as signed.
int32_t field_at(const EncoderParams& p, size_t offset) {
  int32_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&p) + offset, sizeof v);
  return v;
}

}  // namespace

// Starts from junk, not zeros, because with a cleared record a default of 0 would seem to be set
// even if nobody wrote it.
TEST(EncoderParams, DefaultsOverDirtyRecord) {
  EncoderParams p;
  FrameInfo f;
  // A 32-bit field that is left alone then reads 0x5a5a5a5a, or 1515870810, which equals no value
  // in the table, so each forgotten field shows up.
  std::memset(&p, 0x5a, sizeof p);
  std::memset(&f, 0x5a, sizeof f);
  // The first argument may be null. Failure ends the test, as otherwise each field below would be
  // reported as well.
  ASSERT_EQ(set_default_params(nullptr, &p, &f), 0);
  for (const IntDefault& d : kIntDefaults) EXPECT_EQ(field_at(p, d.offset), d.value) << d.name;

  // Arrays, strings and pointers do not fit the table of single 32-bit values and are checked one
  // by one from here on.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.FixedPictureBits[i], 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.MaskingStrengthExtra[i], 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p.ScalingListFlags[i], 0);
  for (uint8_t b : p.ScalingLists) EXPECT_EQ(b, 0);
  // Only the first byte is looked at. That is enough for an empty C string, and it leaves open
  // whether the rest of the buffer is cleared.
  EXPECT_EQ(p.StatFile[0], 0);
  EXPECT_EQ(p.ScalingMatrixFile[0], 0);
  EXPECT_EQ(p.OffsetsMatrixFile[0], 0);
  // Pointers are compared directly because field_at reads only 4 bytes.
  EXPECT_EQ(p.HostStatsData, nullptr);
  EXPECT_EQ(p.HostStatsSize, 0u);
  EXPECT_EQ(p.HostStatsRecord, nullptr);
  EXPECT_EQ(p.HostStatsRecordLength, nullptr);
  EXPECT_EQ(p.internal_word, 0u);
  for (char c : p.internal_text) EXPECT_EQ(c, 0);

  // The two HRD scales are cleared (they are in the defaults table above); the performance
  // words keep what was there.
  EXPECT_EQ(p.PerformanceFixed, 0x5a5a5a5a);
  EXPECT_EQ(p.PerformanceLevel, 0x5a5a5a5a);

  // The default picture is 352x288, that is 22 x 18 macroblocks.
  EXPECT_EQ(f.Width, 352u);
  EXPECT_EQ(f.Height, 288u);
  EXPECT_EQ(f.ColorSpace, 0u);
  // The reserved words are not written, so whatever the caller had there survives the call.
  EXPECT_EQ(f.Reserved[0], 0x5a5a5a5au);
  EXPECT_EQ(f.Reserved[1], 0x5a5a5a5au);
}

// Either record missing gives -2, with the other one valid in both calls, so neither check can
// hide behind the other.
TEST(EncoderParams, DefaultsRejectMissingRecords) {
  EncoderParams p;
  FrameInfo f;
  EXPECT_EQ(set_default_params(nullptr, nullptr, &f), -2);
  EXPECT_EQ(set_default_params(nullptr, &p, nullptr), -2);
}

namespace {

// One expected row of the key table. The offset is turned into an address inside the test's own
// EncoderParams and compared with the pointer stored in the row.
struct Binding {
  // The key as it is spelled in the table, compared with case, although lookups ignore case.
  const char* name;
  size_t offset;
};

// Makes the key text and the offset from a single member name, so the two cannot drift apart:
// Level becomes the string "Level" and the offset of EncoderParams::Level. This works only for
// keys spelled exactly like their member. The short macro name is undefined again right after the
// list.
#define P(field) {#field, offsetof(EncoderParams, field)}
// The EncoderParams rows of the table, in table order, each with the field it must bind.
const Binding kParamBindings[] = {
  P(VideoType),
  P(Profile),
  P(Level),
  P(ChromaFormat),
  P(EntropyMode),
  P(TransformType),
  P(LosslessCompression),
  P(BitDepthLuma),
  P(BitDepthChroma),
  P(InterlaceMode),
  P(TopFieldFirst),
  P(SliceMode),
  P(SliceArgument),
  P(MaxIntraPeriod),
  P(MinIntraPeriod),
  P(BFramesCount),
  P(BFramesReference),
  P(PyramidCoding),
  P(EnableSCD),
  P(AdaptiveB),
  P(IDRPeriod),
  P(RCMode),
  P(QuantI),
  P(QuantP),
  P(QuantB),
  P(QuantMin),
  P(QuantMax),
  P(CbOffset),
  P(CrOffset),
  P(AvgBitrate),
  P(UseNalHRD),
  P(UseVclHRD),
  P(HssRate),
  P(CpbSize),
  P(CpbFullness),
  P(CpbFullnessTarget),
  P(CpbFullnessUnits),
  P(CpbRemovalDelay),
  P(MaskingStrengthLuma),
  P(MaskingStrengthContr),
  P(MaskingStrengthCplx),
  P(StatFile),
  P(Pass),
  P(EnableME),
  P(SubPelMode),
  P(SubBlockMode),
  P(WeightedPred),
  P(WeightedBiPred),
  P(NumRefFrames),
  P(SearchRange),
  P(OutOfPicMVs),
  P(ConstrainedME),
  P(EnableIntra_16x16),
  P(EnableIntra_8x8),
  P(EnableIntra_4x4),
  P(EnableIntra_PCM),
  P(EnableInter_16x16),
  P(EnableInter_8x8),
  P(EnableInter_4x4),
  P(EnableInter_PCM),
  P(DeblockMode),
  P(AlphaC0Offset),
  P(BetaOffset),
  P(AdaptiveStrength),
  P(UseScalingMatrix),
  P(ScalingMatrixFile),
  P(UseOffsetsMatrix),
  P(OffsetsMatrixFile),
  P(RDOMode),
  P(HadamardTransform),
  P(FastIntraDecision),
  P(FastInterDecision),
  P(FastMRME),
  P(FastSBME),
  P(QuantOptimization),
  P(GrainOptimization),
  P(FGOStrength),
  P(Lambda),
  P(DenoiseStrengthY),
  P(DenoiseStrengthC),
  P(BlackLevel),
  P(VUIFlags),
  P(SAR_IDC),
  P(SAR_Width),
  P(SAR_Height),
  P(PAR_Width),
  P(PAR_Height),
  P(TimeScale),
  P(NumUnitsInTick),
  P(AuxFormatIdc),
  P(BitDepthAux),
  P(AlphaIncrFlag),
  P(AlphaOpaqueValue),
  P(AlphaTransparentValue),
  P(StreamType),
  P(AnnexB),
  P(WriteAUD),
  P(WriteEOS),
  P(WriteTS),
  P(WriteSingleSEI),
  P(WriteSPS),
  P(WritePPS),
  P(Log2MaxPOC),
  P(Log2MaxFrameNum),
  P(FrameMBsMode),
  P(PicNumOffset),
  P(AIRMode),
  P(CpuOpt),
  P(NumThreads),
  P(LiveMode),
  P(Buffering),
  P(CalcQuality),
  P(PrintProgress),
  P(PreciseTimeMeasurement),
};
#undef P

// The keys whose rows must have the text type; a key not listed here must be a number.
// StatFileName and StatFile are separate rows, the first bound to the file names and the second to
// EncoderParams.
const char* const kTextKeys[] = {"SourceFileName", "TargetFileName", "ReconstFileName", "ConfigFileName",
                                 "StatFileName", "StatFile", "ScalingMatrixFile", "OffsetsMatrixFile"};

}  // namespace

// Checks order as well as binding, since the lookup test below expects fixed row numbers. A key
// inserted in the middle shifts the rows after it and must be entered at the same place in the
// lists here.
TEST(ConfigKeyTable, RowsBindTheirFieldsInOrder) {
  // The table holds pointers into these three structures, so they have to live as long as the
  // table is used.
  EncoderParams p{};
  FrameInfo f{};
  ConfigFileNames n{};
  ConfigKeyTable t;
  cfg_build_key_table(&t, &p, &f, &n);

  // The first ten rows, which bind to the file names and the frame information. Text fields are
  // arrays and turn into pointers by themselves, while the numbers need their address taken.
  const struct {
    const char* name;
    const void* field;
  } head[] = {{"SourceFileName", n.SourceFileName}, {"TargetFileName", n.TargetFileName},
              {"ReconstFileName", n.ReconstFileName}, {"ConfigFileName", n.ConfigFileName},
              {"StatFileName", n.StatFileName},     {"StartFrame", &n.StartFrame},
              {"FramesCount", &n.FramesCount},      {"Width", &f.Width},
              {"Height", &f.Height},                {"ColorSpace", &f.ColorSpace}};
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(t.rows[i].name, head[i].name);
    // Compares addresses, not contents: two rows swapped between fields of equal value would
    // otherwise go unnoticed.
    EXPECT_EQ(t.rows[i].field, head[i].field) << head[i].name;
  }
  // Guards the loop below, which uses the literal 114. With the ten head rows this makes 124, so
  // the last one is row 123.
  ASSERT_EQ(sizeof kParamBindings / sizeof kParamBindings[0], 114u);
  for (int i = 0; i < 114; ++i) {
    // The parameter rows start right after the head: VideoType is row 10 and Profile, the next
    // one, row 11.
    const ConfigKey& row = t.rows[10 + i];
    EXPECT_STREQ(row.name, kParamBindings[i].name) << "row " << 10 + i;
    // The offset counts bytes, hence the cast before the addition.
    EXPECT_EQ(row.field, reinterpret_cast<unsigned char*>(&p) + kParamBindings[i].offset)
        << kParamBindings[i].name;
  }
  // The row after the last key has a null name and ends the table, so the array needs room for one
  // row more than kConfigKeyCount.
  EXPECT_EQ(t.rows[kConfigKeyCount].name, nullptr);

  // Held as std::string so that names are matched by their characters and not by pointer.
  const std::set<std::string> texts(std::begin(kTextKeys), std::end(kTextKeys));
  // Tests the type in both directions: a text key marked as number fails, and so does a number key
  // marked as text.
  for (int i = 0; i < kConfigKeyCount; ++i)
    EXPECT_EQ(t.rows[i].type, texts.count(t.rows[i].name) ? kConfigText : kConfigNumber) << t.rows[i].name;
}

// A lookup takes the whole name with ASCII letters in either case, and returns the row number or
// -1.
TEST(ConfigKeyTable, FindKeyIgnoresAsciiCaseOnly) {
  EncoderParams p{};
  FrameInfo f{};
  ConfigFileNames n{};
  ConfigKeyTable t;
  cfg_build_key_table(&t, &p, &f, &n);
  const struct {
    const char* name;
    // Expected row, or -1 when there is no match. A missing last letter, a trailing space and an
    // empty name must all fail, so neither prefixes nor untrimmed names are accepted. QuantBR has
    // a default in EncoderParams but no row. Width is row 7, after five file names and two frame
    // counters.
    int row;
  } cases[] = {{"SourceFileName", 0}, {"profile", 11},  {"PROFILE", 11}, {"PreciseTimeMeasurement", 123},
               {"preciseTIMEmeasurement", 123}, {"Profil", -1}, {"Profile ", -1}, {"", -1},
               {"QuantBR", -1} /* no key */, {"width", 7}};
  for (const auto& c : cases) EXPECT_EQ(cfg_find_key(c.name, &t), c.row) << c.name;
  // A null name and a null table both count as not found, so the caller needs no check of its own.
  EXPECT_EQ(cfg_find_key(nullptr, &t), -1);
  EXPECT_EQ(cfg_find_key("Profile", nullptr), -1);

  ConfigKeyTable empty;
  // Built without an EncoderParams, the table must not offer Profile, since that row would have no
  // field to point to.
  cfg_build_key_table(&empty, nullptr, &f, &n);
  EXPECT_EQ(cfg_find_key("Profile", &empty), -1);

  // Letters fold in both directions, while the underscore and the digit have to match exactly.
  EXPECT_TRUE(cfg_equal_nocase("AbC_1", "aBc_1"));
  // These two bytes differ by 0x20, just as an ASCII capital and its small letter do, and in
  // Latin-1 they are such a pair. Folding by that bit alone, or by a locale, would wrongly call
  // them equal.
  EXPECT_FALSE(cfg_equal_nocase("\xc4", "\xe4"));  // only ASCII letters fold
  // A null string is unequal to a real one and is not read.
  EXPECT_FALSE(cfg_equal_nocase("a", nullptr));
}
