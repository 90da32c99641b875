// The instance operations behind the life-cycle exports, reached through the static library:
// Init with its options, the end of a session, Flush, Done, UpdateSettings and GetVBVState,
// and a table of wrong calls. (Init, Flush, Done, UpdateSettings and GetVBVState are not
// exported until pictures are encoded end to end.)
#include "api/encoder_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace {

// Exercises the functions that take an encoder instance, from creation and Init to Done, with
// small host objects standing in for an application. Messages from the instance pass through
// printers found by name in resources and land in the lists here, coded bytes land in Sink, and
// FakeMultipass logs the ids it receives. Instance empties both lists before it creates the
// encoder, so they then hold that instance's messages, creation included. The lists are globals
// without a lock, so these tests have to run one after another.
std::vector<std::string> g_info;
std::vector<std::string> g_errors;
// Takes a va_list so that both variadic printers can share it. Text beyond 511 characters is cut.
int record(std::vector<std::string>* to, const char* format, va_list a) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, a);
  to->emplace_back(text);
  return 0;
}
int info_printer(const char* format, ...) {
  va_list a;
  va_start(a, format);
  record(&g_info, format, a);
  va_end(a);
  return 0;
}
int error_printer(const char* format, ...) {
  va_list a;
  va_start(a, format);
  record(&g_errors, format, a);
  va_end(a);
  return 0;
}
int quiet(const char*, ...) { return 0; }
// The host's lookup: the instance asks for a printer by name and gets it as a generic function
// pointer. Other names give null.
HostFunction resources(const char* name) {
  if (std::strcmp(name, "inf_printf") == 0) return reinterpret_cast<HostFunction>(info_printer);
  if (std::strcmp(name, "err_printf") == 0) return reinterpret_cast<HostFunction>(error_printer);
  if (std::strcmp(name, "wrn_printf") == 0) return reinterpret_cast<HostFunction>(quiet);
  return nullptr;
}

// A stream that keeps the bytes of every unit.
struct Sink {
  // The table must stay the first member, because the callbacks receive its address and cast it
  // back to the Sink.
  OutputStream table{};
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> space;
  Sink() {
    // Hands out a fresh zeroed buffer of n bytes. The same vector is reused, so a pointer from an
    // earlier request must not be used after this call.
    table.request = [](OutputStream* s, uint32_t n) -> void* {
      Sink* k = reinterpret_cast<Sink*>(s);
      k->space.assign(n, 0);
      return k->space.data();
    };
    // Only the first n bytes of the space are kept, so n must not exceed what was last requested.
    table.confirm = [](OutputStream* s, uint32_t n) {
      Sink* k = reinterpret_cast<Sink*>(s);
      k->bytes.insert(k->bytes.end(), k->space.begin(), k->space.begin() + n);
    };
    table.chunk_size = [](OutputStream*, const void*, uint32_t) -> int32_t { return 1024; };
    table.aux_info = [](OutputStream*, void*, uint32_t, void*, uint32_t) -> int32_t { return 0; };
  }
};

// A multipass object that records the ids it is sent; it can hold stored statistics.
struct FakeMultipass {
  // First member for the same reason as in Sink: the callbacks cast its address back to the whole
  // object.
  OutputStream table{};
  std::vector<uint32_t> ids;
  uint32_t stored_size = 0;
  int finished = 0;
  FakeMultipass() {
    // The id is logged before it is answered, so ids shows the exact order of the calls. Having
    // statistics is answered with 0 and having none with 1, and the size is written through the
    // data pointer as four bytes.
    table.aux_info = [](OutputStream* s, void*, uint32_t id, void* data, uint32_t bytes) -> int32_t {
      FakeMultipass* m = reinterpret_cast<FakeMultipass*>(s);
      m->ids.push_back(id);
      if (id == kMpHaveStats) return m->stored_size != 0 ? 0 : 1;
      if (id == kMpStatsSize) std::memcpy(data, &m->stored_size, 4);
      if (id == kMpReadStats) std::memset(data, 0x11, bytes);
      return 0;
    };
    table.finish = [](OutputStream* s, int32_t) { reinterpret_cast<FakeMultipass*>(s)->finished++; };
  }
};

EncoderSettings settings(int32_t bit_rate_mode) {
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  h264OutVideoDefaults(&s, 0, 1);
  s.bit_rate_mode = bit_rate_mode;
  return s;
}

// Owns one encoder instance for the length of a test and frees it at the end, also when an
// assertion leaves early.
struct Instance {
  EncoderInstance* in = nullptr;
  explicit Instance(const EncoderSettings& s) {
    g_info.clear();
    g_errors.clear();
    in = api_new_instance(resources, &s);
  }
  ~Instance() { api_free_instance(in); }
};

// Values for bit_rate_mode; the pass options below take effect only with the second.
constexpr int32_t kConstantQp = 1;
constexpr int32_t kVbr = 2;

TEST(InstanceLifeCycle, InitDoneAndInitAgain) {
  Instance i(settings(kConstantQp));
  ASSERT_NE(i.in, nullptr);
  // Declared after the instance and so destroyed before it, which is why Done should close the
  // session before the test ends.
  Sink sink;
  EXPECT_EQ(api_init_instance(nullptr, &sink.table, 0, nullptr), 1);
  EXPECT_EQ(api_init_instance(i.in, nullptr, 0, nullptr), 1) << "no stream";
  EXPECT_EQ(api_init_instance(i.in, &sink.table, 0, nullptr), 0) << "usable after a failed Init";
  EXPECT_TRUE(api_instance_engine(i.in)->initialised());
  EXPECT_EQ(api_init_instance(i.in, &sink.table, 0, nullptr), 1) << "a running session is not replaced";
  EXPECT_TRUE(api_instance_engine(i.in)->initialised()) << "the refused Init left the session alone";
  EXPECT_EQ(api_done(i.in, 0), 0);
  EXPECT_FALSE(api_instance_engine(i.in)->initialised());
  EXPECT_EQ(api_done(i.in, 0), 0) << "Done twice";
  EXPECT_EQ(api_init_instance(i.in, &sink.table, 0, nullptr), 0) << "a new session after Done";
  EXPECT_EQ(api_done(i.in, 1), 0);
}

TEST(InstanceLifeCycle, DoneSummaryAndPlatform) {
  Instance i(settings(kConstantQp));
  ASSERT_NE(i.in, nullptr);
  // Guards the fixed indices below; these lines were printed while the instance was created.
  ASSERT_GE(g_info.size(), 3u);
  EXPECT_EQ(g_info[0], "Creating Vantrel (Consumer) H.264/AVC video encoder ...");
  EXPECT_EQ(g_info[2], "  Platform: Linux 64-bit");
  Sink sink;
  ASSERT_EQ(api_init_instance(i.in, &sink.table, 0, nullptr), 0);
  // Drops the messages of creation and Init, so that index 0 is the first line Done prints.
  g_info.clear();
  EXPECT_EQ(api_done(i.in, 0), 0);
  ASSERT_GE(g_info.size(), 7u);
  EXPECT_EQ(g_info[0], "\nH.264 Encoding Done.");
  EXPECT_EQ(g_info[1], std::string(80, '-'));
  EXPECT_EQ(g_info[2], "Frames: 0 incoming, 0 encoded");
  for (const std::string& line : g_info) EXPECT_EQ(line.find("PSNR"), std::string::npos) << "CalcQuality is off";
}

// Flush writes the end-of-sequence unit when the stream asks for one; Done after it does not
// write a second.
TEST(InstanceLifeCycle, EndOfSequenceOnceAfterFlushAndDone) {
  EncoderSettings s = settings(kConstantQp);
  // Set before the instance is created, because creation converts the settings into parameters;
  // the check on WriteEOS confirms that they arrived.
  s.write_seq_end_code = 1;
  s.stream_type = 2;
  Instance i(s);
  ASSERT_NE(i.in, nullptr);
  ASSERT_EQ(i.in->params->WriteEOS, 1);
  Sink sink;
  ASSERT_EQ(api_init_instance(i.in, &sink.table, 0, nullptr), 0);
  EXPECT_EQ(api_flush(i.in, 0), 0);
  EXPECT_EQ(api_done(i.in, 0), 0);
  // A second unit from Done would make this ten bytes instead of five.
  EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0, 0, 0, 1, 0x0a}));
}

TEST(InitOptions, ConstantQpIgnoresMultipassButConsumesItsPointer) {
  Instance i(settings(kConstantQp));
  ASSERT_NE(i.in, nullptr);
  FakeMultipass mp;
  // The entry with 0xFFFFFFFF ends the list.
  ChapterEntry chapters[] = {{10, 0x10}, {0xFFFFFFFFu, 0}};
  int skipped = 0;
  // Options take their pointers from this array in a fixed order, one after another. If the
  // multipass option left its pointer unread at constant QP, chapter_list would end up as
  // &mp.table.
  void* ext[] = {&skipped, &mp.table, chapters};
  EXPECT_EQ(api_parse_init_options(i.in, kInitSkipPointer | kInitAnalyzerPass | kInitChapterList, ext), 0);
  EXPECT_EQ(i.in->params->Pass, 0);
  EXPECT_EQ(i.in->multipass, nullptr);
  EXPECT_TRUE(mp.ids.empty());
  EXPECT_EQ(i.in->chapter_list, chapters) << "the skip and the multipass pointer were consumed";
}

TEST(InitOptions, MultipassObjectPasses) {
  struct Case {
    uint32_t options;
    uint32_t stored;
    int32_t pass;
    std::vector<uint32_t> ids;
    bool error;
  };
  // An encoder pass that finds no stored statistics falls back to pass 1 and reports one error.
  // With 100 bytes stored it asks for the size, reads the record and becomes pass 2.
  const Case cases[] = {
      {kInitAnalyzerPass, 0, 1, {kMpSetupBegin, kMpSetupDone}, false},
      {kInitEncoderPass, 100, 2, {kMpHaveStats, kMpStatsSize, kMpReadStats, kMpStatsRead, kMpSetupBegin, kMpSetupDone},
       false},
      {kInitEncoderPass, 0, 1, {kMpHaveStats, kMpSetupBegin, kMpSetupDone}, true},
      {kInitMultipassObject, 0, 0, {}, false},  // binds the object only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.options << " stored " << c.stored);
    Instance i(settings(kVbr));
    ASSERT_NE(i.in, nullptr);
    FakeMultipass mp;
    mp.stored_size = c.stored;
    void* ext[] = {&mp.table};
    // Cleared again so that only messages from parsing the options are counted.
    g_errors.clear();
    EXPECT_EQ(api_parse_init_options(i.in, c.options, ext), 0);
    EXPECT_EQ(i.in->params->Pass, c.pass);
    EXPECT_EQ(mp.ids, c.ids);
    EXPECT_EQ(i.in->multipass, &mp.table);
    EXPECT_EQ(g_errors.size(), c.error ? 1u : 0u);
    EXPECT_NE(i.in->params->HostStatsRecord, nullptr);
    // The parameters point into the instance itself, so the length is shared and not copied.
    EXPECT_EQ(i.in->params->HostStatsRecordLength, &i.in->multipass_record_length);
    EXPECT_EQ(i.in->params->HostStatsSize, c.pass == 2 ? c.stored : 0u);
    // The end of the session tells the object; an encoder pass also ends it.
    mp.ids.clear();
    // No session was opened here, yet the multipass object is still notified. Removing the
    // statistics file, tested further down, does depend on an open session.
    EXPECT_EQ(api_end_session(i.in, 0), 0);
    if (c.pass == 2) {
      EXPECT_EQ(mp.ids, (std::vector<uint32_t>{kMpStatsRead, kMpEncoderPassEnd}));
      EXPECT_EQ(mp.finished, 1);
    } else {
      EXPECT_EQ(mp.ids, (std::vector<uint32_t>{kMpStatsRead}));
      EXPECT_EQ(mp.finished, 0);
    }
  }
}

// Option 0x800: the statistics file in the current directory decides the pass; after an
// encoder pass the end of the session removes it.
TEST(InitOptions, StatisticsFileAndRecordRange) {
  const std::string dir = test_util::temp_path("stat_file_pass");
  std::string cmd = "mkdir -p '" + dir + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The statistics file is looked up by bare name, so the test moves into a directory of its own.
  // The working directory belongs to the whole process, and the last line moves back.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // A file left by an earlier run would turn the first case into a second pass.
  std::remove(kStatisticsFileName);
  {
    Instance i(settings(kVbr));
    ASSERT_NE(i.in, nullptr);
    EXPECT_EQ(api_parse_init_options(i.in, kInitStatisticsFile, nullptr), 0);
    EXPECT_EQ(i.in->params->Pass, 1);
    EXPECT_STREQ(i.in->params->StatFile, kStatisticsFileName);
  }
  {
    std::FILE* f = std::fopen(kStatisticsFileName, "wb");
    ASSERT_NE(f, nullptr);
    // Four bytes are enough here to choose pass 2; parsing the options does not need a complete
    // record.
    std::fputs("AVCS", f);
    std::fclose(f);
    Instance i(settings(kVbr));
    ASSERT_NE(i.in, nullptr);
    EXPECT_EQ(api_parse_init_options(i.in, kInitStatisticsFile, nullptr), 0);
    EXPECT_EQ(i.in->params->Pass, 2);
    // Without a session (an Init that failed) the statistics were not used and stay.
    EXPECT_EQ(api_end_session(i.in, 0), 0);
    // Opening the file for reading serves as the test for its existence.
    std::FILE* kept = std::fopen(kStatisticsFileName, "rb");
    EXPECT_NE(kept, nullptr);
    if (kept != nullptr) std::fclose(kept);
    i.in->session_open = 1;  // as a successful Init leaves it
    EXPECT_EQ(api_end_session(i.in, 0), 0);
    std::FILE* gone = std::fopen(kStatisticsFileName, "rb");
    EXPECT_EQ(gone, nullptr) << "the statistics of a finished second pass are removed";
    if (gone != nullptr) std::fclose(gone);
  }
  {
    Instance i(settings(kVbr));
    ASSERT_NE(i.in, nullptr);
    // The first value is the starting record and the second a count, not an end.
    uint32_t range[2] = {5, 40};
    void* ext[] = {range};
    EXPECT_EQ(api_parse_init_options(i.in, kInitRecordRange, ext), 0);
    EXPECT_EQ(i.in->params->StatsFirstRecord, 5);
    EXPECT_EQ(i.in->params->StatsRecordCount, 40);
    EXPECT_EQ(api_parse_init_options(i.in, kInitRecordRange, nullptr), 0) << "no pointer: ignored";
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(UpdateSettings, StagesTheChangeableGroups) {
  EncoderSettings s = settings(kConstantQp);
  Instance i(s);
  ASSERT_NE(i.in, nullptr);
  EXPECT_EQ(api_update_settings(nullptr, &s), 1);
  EXPECT_EQ(api_update_settings(i.in, nullptr), 1);
  EncoderSettings u = s;
  u.search_range = 24;
  // Changed together with the search range to show that one update can carry both, with only the
  // range taken over.
  u.def_horizontal_size = 1280;  // the picture size is not among what an update changes
  EXPECT_EQ(api_update_settings(i.in, &u), 0);
  const ParameterContext* c = api_instance_engine(i.in)->parameter_context();
  // The update waits in the staged copies with this flag set, while the live parameters keep their
  // old values. No Init is needed before staging.
  EXPECT_EQ(c->update_pending, 1u);
  EXPECT_EQ(c->staged_params.SearchRange, 24);
  EXPECT_EQ(c->staged_frame.Width, c->frame.Width);
  EXPECT_NE(c->params.SearchRange, 24) << "staged, not yet live";
}

TEST(WrongCalls, EveryExportGivesItsErrorResult) {
  Instance i(settings(kConstantQp));
  ASSERT_NE(i.in, nullptr);
  EXPECT_EQ(api_done(nullptr, 0), 1);
  EXPECT_EQ(api_flush(nullptr, 0), 1);
  // The result is unsigned, so all bits set marks the error; an instance that has no session yet
  // gives 0 instead.
  EXPECT_EQ(api_get_vbv_state(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(api_end_session(nullptr, 0), 1);
  // Before Init: flush, abort and Done do nothing harmful.
  EXPECT_EQ(api_flush(i.in, 0), 0);
  EXPECT_EQ(api_flush(i.in, 1), 0);
  EXPECT_EQ(api_get_vbv_state(i.in), 0u);
  // An instance whose engine is gone.
  eng_destroy(&i.in->engine);
  EXPECT_EQ(api_get_vbv_state(i.in), 0xFFFFFFFFu);
  EXPECT_EQ(api_done(i.in, 0), 1);
  EXPECT_EQ(api_flush(i.in, 0), 1);
  Sink sink;
  EXPECT_EQ(api_init_instance(i.in, &sink.table, 0, nullptr), 1);
  EncoderSettings s = settings(kConstantQp);
  EXPECT_EQ(api_update_settings(i.in, &s), 1);
  // Freeing null has no result to check; it only has to return.
  api_free_instance(nullptr);
}

}  // namespace
