// The engine's configuration text file: tokeniser, reader, writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "params/config_file.h"
#include "common/encoder_params.h"
#include "common/test_util.h"

namespace {

// The tokeniser cuts the text up in place, so it gets a writable, zero-terminated copy. The tokens
// are copied into strings before that buffer goes out of scope.
std::vector<std::string> tokenise(const std::string& text, int capacity = 64, bool* overflow = nullptr) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back(0);
  std::vector<char*> tokens(static_cast<size_t>(capacity));
  const int last = cfg_tokenise(buf.data(), tokens.data(), capacity, overflow);
  std::vector<std::string> out;
  // The result is the index of the last token, not a count: -1 for an empty text makes this loop
  // run zero times.
  for (int i = 0; i <= last; ++i) out.emplace_back(tokens[static_cast<size_t>(i)]);
  return out;
}

using Tokens = std::vector<std::string>;

}  // namespace

// Blank, tab, comma, CR and LF separate tokens but "=" does not, so "Profile=77" stays one token.
// The characters # ; | > drop the rest of their line. A quote ends the token before it, hence
// three tokens from ab"cd ef"gh and an empty last one from end". In the a#b row the comment
// swallows the closing quote, so the quotes are still open on the next line and "c d" keeps its
// blank.
TEST(ConfigTokenise, Table) {
  const struct {
    const char* text;
    Tokens tokens;
  } cases[] = {
      {"", {}},
      {" \t,\n\r", {}},
      {"Profile = 77", {"Profile", "=", "77"}},
      {"Profile=77", {"Profile=77"}},
      {"Width = 720 Height = 576", {"Width", "=", "720", "Height", "=", "576"}},
      {"a,b\tc\rd\ne", {"a", "b", "c", "d", "e"}},
      {"Profile = 77 # main\nLevel = 40", {"Profile", "=", "77", "Level", "=", "40"}},
      {"a;x y\nb|z\nc>w\nd#", {"a", "b", "c", "d"}},
      {"# only a comment", {}},
      {"x#\ny", {"x", "y"}},
      {"StatFile = \"my stats.log\"", {"StatFile", "=", "my stats.log"}},
      {"\"a, b\" c", {"a, b", "c"}},
      {"\"\" c", {"", "c"}},
      {"ab\"cd ef\"gh", {"ab", "cd ef", "gh"}},
      // A comment character ends a quoted token too; a line end does not close the quotes.
      {"\"a#b\"\nc d\"", {"a", "c d"}},
      {"\"open\nnext line", {"open", "next line"}},
      {"end\"", {"end", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenise(c.text), c.tokens) << c.text;
}

TEST(ConfigTokenise, BoundedList) {
  // Starts as true so that the first call must clear it: three tokens in a list of three fill it
  // without overflowing.
  bool overflow = true;
  EXPECT_EQ(tokenise("a b c", 3, &overflow), (Tokens{"a", "b", "c"}));
  EXPECT_FALSE(overflow);
  EXPECT_EQ(tokenise("a b c d e", 3, &overflow), (Tokens{"a", "b", "c"}));
  EXPECT_TRUE(overflow);
  EXPECT_EQ(cfg_tokenise(nullptr, nullptr, 0, nullptr), -1);
}

TEST(ConfigTokenise, Separators) {
  EXPECT_TRUE(cfg_is_separator(',', " \t,"));
  EXPECT_FALSE(cfg_is_separator('x', " \t,"));
  EXPECT_FALSE(cfg_is_separator(0, " \t,"));  // the set's terminator is not a member
  EXPECT_FALSE(cfg_is_separator(',', nullptr));
}

namespace {

// The key table's rows point at the fields of p, f and n beside it, so reading through t changes
// those records. A copied Records would still have a table pointing into the original; build a new
// one instead.
struct Records {
  EncoderParams p;
  FrameInfo f;
  ConfigFileNames n;
  ConfigKeyTable t;
  Records() {
    std::memset(&p, 0, sizeof p);
    std::memset(&f, 0, sizeof f);
    // The defaults call below does not receive n, so these zeros are its starting values: empty
    // names and frame 0.
    std::memset(&n, 0, sizeof n);
    set_default_params(nullptr, &p, &f);
    cfg_build_key_table(&t, &p, &f, &n);
  }
};

std::string write_temp(const std::string& name, const std::string& text) {
  // The check in this helper is an EXPECT because gtest's ASSERT macros return without a value and
  // need a void function.
  const std::string path = test_util::temp_path(name);
  EXPECT_TRUE(test_util::write_file(path, text.data(), text.size()));
  return path;
}

}  // namespace

// Columns a row does not set hold the defaults 77, 100, 352 and 288. Keys match in any letter
// case. A key takes "=" and a value, three tokens in all, while an unknown token is passed over
// singly. In "StatFile = \nPass = 2" the token after "=" is followed by another "=", so the text
// reads as empty; in the next row Pass is followed by Profile and becomes the value.
TEST(ConfigRead, Table) {
  // Longer than a text field: 1023 characters are kept, which leaves the last byte for the
  // terminator.
  const std::string long_name(2000, 'n');
  const struct {
    std::string text;
    int result;
    int32_t profile, level;
    uint32_t width, height;
    std::string stat_file;
  } cases[] = {
      {"profile = 100", 0, 100, 100, 352, 288, ""},
      {"Width = 720 Height = 576", 0, 77, 100, 720, 576, ""},
      {"Profile = 77 # main\nLevel = 40\n", 0, 77, 40, 352, 288, ""},
      {"StatFile = \"my stats.log\"", 0, 77, 100, 352, 288, "my stats.log"},
      {"Level = high", -1, 77, 100, 352, 288, ""},
      {"Level 40", -1, 77, 100, 352, 288, ""},
      {"Profile = 66 Level 40", -1, 66, 100, 352, 288, ""},  // values read before the error stay
      {"Foo = 1 Profile = 88", 0, 88, 100, 352, 288, ""},
      {"Foo = Profile = 88", 0, 88, 100, 352, 288, ""},      // each token is tried as a key
      {"Width = 640\nProfile", 0, 77, 100, 640, 288, ""},   // a lone last token is no key
      {"Width = 640 Profile =", -1, 77, 100, 640, 288, ""}, // a key needs two more tokens
      {"Level = 40x", 0, 77, 40, 352, 288, ""},             // "%d" reads the leading number
      {"Level = -2147483648", 0, 77, INT32_MIN, 352, 288, ""},
      {"Level = 2147483648", -1, 77, 100, 352, 288, ""},    // out of range
      {"Level = 99999999999999999999", -1, 77, 100, 352, 288, ""},
      {"Width = -1", 0, 77, 100, 0xFFFFFFFFu, 288, ""},
      {"StatFile = " + long_name, 0, 77, 100, 352, 288, long_name.substr(0, 1023)},
      // An empty text written as nothing after "= " reads back as empty.
      {"StatFile = \nPass = 2\nProfile = 100", 0, 100, 100, 352, 288, ""},
      {"StatFile = Pass\nProfile = 100", 0, 100, 100, 352, 288, "Pass"},
      {"", 0, 77, 100, 352, 288, ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Fresh records for each row, so that no value read by an earlier one can pass for a default.
    Records r;
    const std::string path = write_temp("read" + std::to_string(index++) + ".cfg", c.text);
    EXPECT_EQ(cfg_read_file(path.c_str(), &r.t), c.result) << c.text;
    EXPECT_EQ(r.p.Profile, c.profile) << c.text;
    EXPECT_EQ(r.p.Level, c.level) << c.text;
    EXPECT_EQ(r.f.Width, c.width) << c.text;
    EXPECT_EQ(r.f.Height, c.height) << c.text;
    EXPECT_EQ(std::string(r.p.StatFile), c.stat_file) << c.text;
  }
}

TEST(ConfigRead, FileLimits) {
  Records r;
  EXPECT_EQ(cfg_read_file(test_util::temp_path("missing.cfg").c_str(), &r.t), -1);
  EXPECT_EQ(cfg_read_file(nullptr, &r.t), -1);
  EXPECT_EQ(cfg_load_text(nullptr), nullptr);

  // 60000 bytes are accepted, one more is refused.
  std::string text = "Profile = 100";
  // The padding is all separators, so the tokens stay the same and only the size is put to the
  // test.
  text.resize(60000, ' ');
  const std::string fits = write_temp("fits.cfg", text);
  char* loaded = cfg_load_text(fits.c_str());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(std::strlen(loaded), 60000u);
  // The loaded text is a heap block that the caller releases with free.
  std::free(loaded);
  EXPECT_EQ(cfg_read_file(fits.c_str(), &r.t), 0);
  EXPECT_EQ(r.p.Profile, 100);
  text.push_back(' ');
  EXPECT_EQ(cfg_load_text(write_temp("long.cfg", text).c_str()), nullptr);

  // More tokens than the list holds: the pairs within it are read, the result is -1.
  Records q;
  std::string many = "Profile = 66\n";
  // These lines make 3 + 400 * 3 + 3 = 1206 tokens in only 3224 bytes, so the token list runs out
  // and not the file size. Profile at the head is applied; Level at the tail is cut off and keeps
  // its default of 100.
  for (int i = 0; i < 400; ++i) many += "Foo = 1\n";
  many += "Level = 40\n";
  EXPECT_EQ(cfg_read_file(write_temp("many.cfg", many).c_str(), &q.t), -1);
  EXPECT_EQ(q.p.Profile, 66);
  EXPECT_EQ(q.p.Level, 100);
}

TEST(ConfigParseTokens, Table) {
  Records r;
  EXPECT_EQ(cfg_parse_tokens(nullptr, &r.t), -1);
  char* empty[] = {nullptr};
  EXPECT_EQ(cfg_parse_tokens(empty, &r.t), 0);

  char k1[] = "QuantI", eq[] = "=", v1[] = "30", k2[] = "HEIGHT", v2[] = "1080", k3[] = "Level";
  // A null pointer ends the list. The lone Level before it is no error, as in a file.
  char* list[] = {k1, eq, v1, k2, eq, v2, k3, nullptr};
  EXPECT_EQ(cfg_parse_tokens(list, &r.t), 0);
  EXPECT_EQ(r.p.QuantI, 30);
  EXPECT_EQ(r.f.Height, 1080u);

  // A key with "=" but no value fails, and so does one whose second token is not "=".
  char* missing[] = {k1, eq, nullptr};
  EXPECT_EQ(cfg_parse_tokens(missing, &r.t), -1);
  char* no_eq[] = {k1, v1, v1, nullptr};
  EXPECT_EQ(cfg_parse_tokens(no_eq, &r.t), -1);
}

TEST(ConfigWrite, FormAndRoundTrip) {
  Records r;
  // The blank is deliberate: it shows that the text is written without quotes, which the read-back
  // below depends on.
  std::strcpy(r.n.SourceFileName, "in put.yuv");
  r.n.StartFrame = 5;
  const std::string path = test_util::temp_path("written.cfg");
  ASSERT_EQ(cfg_write_file(path.c_str(), &r.t), 0);

  const std::vector<uint8_t> bytes = test_util::read_file(path);
  const std::string text(bytes.begin(), bytes.end());
  const std::string rule(79, '#');
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. Key
  // names are padded to 28 columns.
  EXPECT_EQ(text.rfind(rule + "\n# Encoder settings and input data\n" + rule + "\nSourceFileName              = in put.yuv\n", 0),
            0u);
  for (const char* line : {"\nTargetFileName              = \n", "\nStartFrame                  = 5\n",
                           "\nProfile                     = 77\n", "\nCbOffset                    = -1\n",
                           "\nStatFile                    = \n", "\nPreciseTimeMeasurement      = 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.back(), '\n');
  int lines = 0;
  for (char c : text) lines += c == '\n';
  // Three heading lines, then one line for each key.
  EXPECT_EQ(lines, 3 + kConfigKeyCount);

  // Read back into a record holding other values: every keyed field returns, the empty texts
  // stay empty. (A text with a blank is written unquoted and reads back as its first word.)
  Records back;
  // The fill leaves the text fields in this record without a terminator, so even an empty text
  // must be stored by the reader to compare equal. The table is not overwritten and its pointers
  // stay valid.
  std::memset(&back.p, 0x11, sizeof back.p);
  std::memset(&back.f, 0x11, sizeof back.f);
  std::memset(&back.n, 'z', sizeof back.n);
  back.n.SourceFileName[kParamTextSize - 1] = 0;
  ASSERT_EQ(cfg_read_file(path.c_str(), &back.t), 0);
  for (int i = 0; i < kConfigKeyCount; ++i) {
    const ConfigKey& a = r.t.rows[i];
    const ConfigKey& b = back.t.rows[i];
    if (a.type == kConfigText) {
      // Row 0 is SourceFileName: "in put.yuv" comes back as "in", and the leftover "put.yuv" is
      // passed over as an unknown token.
      const std::string want = i == 0 ? "in" : static_cast<const char*>(a.field);
      EXPECT_EQ(std::string(static_cast<const char*>(b.field)), want) << a.name;
    } else {
      // Fields that are not text are compared as four raw bytes, whatever their signedness.
      EXPECT_EQ(std::memcmp(a.field, b.field, 4), 0) << a.name;
    }
  }
}

TEST(ConfigWrite, Failures) {
  Records r;
  EXPECT_EQ(cfg_write_file("", &r.t), -1);
  EXPECT_EQ(cfg_write_file(nullptr, &r.t), -1);
  EXPECT_EQ(cfg_write_file(test_util::temp_path("no/such/dir/x.cfg").c_str(), &r.t), -1);
  // On Linux this device opens normally and then refuses the data for lack of space, so the
  // failure comes after the open, unlike the missing directory above.
  EXPECT_EQ(cfg_write_file("/dev/full", &r.t), -1);  // a failed write is not reported as success

  // A text field filled to its last byte is written without reading past it.
  std::memset(r.p.StatFile, 'q', sizeof r.p.StatFile);
  const std::string path = test_util::temp_path("full_text.cfg");
  ASSERT_EQ(cfg_write_file(path.c_str(), &r.t), 0);
  const std::vector<uint8_t> bytes = test_util::read_file(path);
  // All 1024 bytes must appear, followed directly by the line end: the writer stops at the field's
  // size when there is no terminator.
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("= " + std::string(1024, 'q') + "\n"), std::string::npos);
}

// Random files and token lists read without a crash or a sanitizer report; every text field
// stays terminated within its bytes.
TEST(ConfigRead, RandomFiles) {
  // The fixed seed repeats the same files on every run, so a failure can be reproduced.
  std::mt19937 rng(1227);
  const char* const pieces[] = {"Profile", "StatFile", "Width", "ScalingMatrixFile", "=", "=", "77", "-1",
                                "2147483647", "2147483648", "\"", "#", ";", "|", ">", "\n", "\r", " ", "\t",
                                ",", "x", "\"a b\"", "SourceFileName", "Level", "0x", "-", "+", "lEvEl"};
  const size_t n_pieces = sizeof pieces / sizeof pieces[0];
  const std::string path = test_util::temp_path("random.cfg");
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t length = rng() % 3000;
    while (text.size() < length) {
      // About one addition in five is a random byte from 1 to 255. Zero is left out because it
      // would end the text early.
      if (rng() % 5 == 0)
        text.push_back(static_cast<char>(1 + rng() % 255));
      else
        text += pieces[rng() % n_pieces];
    }
    // One round in ten ends in a run of up to 2999 letters, which can exceed a text field.
    if (rng() % 10 == 0) text += std::string(rng() % 3000, 'L');
    ASSERT_TRUE(test_util::write_file(path, text.data(), text.size()));
    Records r;
    const int result = cfg_read_file(path.c_str(), &r.t);
    ASSERT_TRUE(result == 0 || result == -1);
    for (int i = 0; i < kConfigKeyCount; ++i) {
      if (r.t.rows[i].type == kConfigText) {
        // The bounded length equals kParamTextSize when no terminator is found, so a bad field
        // fails here without being read past its end.
        ASSERT_LT(strnlen(static_cast<const char*>(r.t.rows[i].field), kParamTextSize), kParamTextSize);
      }
    }

    // The same text as a token list.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    // One slot more than the tokeniser may fill: with a full list the closing null goes into the
    // last slot, and with no tokens (last is -1) into slot 0.
    std::vector<char*> tokens(kConfigMaxTokens + 1, nullptr);
    const int last = cfg_tokenise(buf.data(), tokens.data(), kConfigMaxTokens, nullptr);
    tokens[static_cast<size_t>(last + 1)] = nullptr;
    const int parsed = cfg_parse_tokens(tokens.data(), &r.t);
    ASSERT_TRUE(parsed == 0 || parsed == -1);
  }
}
