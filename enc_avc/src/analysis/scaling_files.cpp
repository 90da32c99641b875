// Readers of the scaling-matrix and rounding-offsets text files. Both files share one
// tokeniser and one statement grammar; a file is parsed completely into local lists first and
// stored only when every statement is valid, so a refused file changes nothing.
#include "analysis/scaling_files.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "analysis/quant_tables.h"
#include "kernels/tq.h"

namespace {

// One row of a keyword table: the exact spelling, the class that decides between 16 and 64 values,
// and the list's index within that class. The two classes count from 0 separately.
struct Keyword {
  const char* text;
  int32_t cls;
  int32_t index;
};

// Keywords as the files spell them (the two intra chroma names of the scaling-matrix file
// included).
constexpr Keyword kMatrixKeywords[] = {
    {"INTRA4X4_LUMA", SM_CLASS_4X4, 0},     {"INaTRA4X4_CHROMAU", SM_CLASS_4X4, 1},
    {"INaTRA4X4_CHROMAV", SM_CLASS_4X4, 2}, {"INTER4X4_LUMA", SM_CLASS_4X4, 3},
    {"INTER4X4_CHROMAU", SM_CLASS_4X4, 4},  {"INTER4X4_CHROMAV", SM_CLASS_4X4, 5},
    {"INTRA8X8_LUMA", SM_CLASS_8X8, 0},     {"INTER8X8_LUMA", SM_CLASS_8X8, 1},
};

// The 4x4 index is 3 times the component (luma, U, V) plus the kind (_INTRA name, _INTER name,
// inter block), so INTER4X4_CHROMAV is 3 * 2 + 2 = 8. The order must match the layout of
// QuantTables::offsets_file, because sm_parse_offsets_text turns the index straight into a
// position.
constexpr Keyword kOffsetKeywords[] = {
    {"INTRA4X4_LUMA_INTRA", SM_CLASS_4X4, 0},    {"INTRA4X4_LUMA_INTER", SM_CLASS_4X4, 1},
    {"INTER4X4_LUMA", SM_CLASS_4X4, 2},          {"INTRA4X4_CHROMAU_INTRA", SM_CLASS_4X4, 3},
    {"INTRA4X4_CHROMAU_INTER", SM_CLASS_4X4, 4}, {"INTER4X4_CHROMAU", SM_CLASS_4X4, 5},
    {"INTRA4X4_CHROMAV_INTRA", SM_CLASS_4X4, 6}, {"INTRA4X4_CHROMAV_INTER", SM_CLASS_4X4, 7},
    {"INTER4X4_CHROMAV", SM_CLASS_4X4, 8},       {"INTRA8X8_LUMA_INTRA", SM_CLASS_8X8, 0},
    {"INTRA8X8_LUMA_INTER", SM_CLASS_8X8, 1},    {"INTER8X8_LUMA", SM_CLASS_8X8, 2},
};

// The length is compared first, so that INTRA4X4_LUMA does not match a token INTRA4X4_LUMA_INTRA,
// and because tokens carry no terminator. `cls` is written only on a match.
template <size_t N>
int32_t find_keyword(const Keyword (&table)[N], const char* token, size_t len, int32_t* cls) {
  for (const Keyword& k : table) {
    if (std::strlen(k.text) == len && std::memcmp(k.text, token, len) == 0) {
      if (cls != nullptr) *cls = k.cls;
      return k.index;
    }
  }
  return -1;
}

// A view into the text being parsed, without a copy or terminator, so the text must outlive its
// tokens.
struct Token {
  const char* text;
  uint32_t len;
  uint32_t line;
};

// One message line into the report: the prefix, the file's kind and name, then the reason.
// Bytes of the file that are not printable ASCII are shown as '?'.
class Reporter {
 public:
  // Only the pointers are kept, so `name` must stay valid as long as the reporter is used. A null
  // name becomes "" because fail() takes its length.
  Reporter(SmFileReport* report, const char* kind, const char* name)
      : report_(report), kind_(kind), name_(name != nullptr ? name : "") {}

  // The attribute counts `this` as argument 1, which makes the format string argument 3. A later
  // call overwrites the message of an earlier one, and overlong text is cut.
  void fail(uint32_t line, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    if (report_ == nullptr) return;
    char reason[192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    char shown_name[128];
    printable(shown_name, sizeof shown_name, name_, std::strlen(name_));
    report_->failed = 1;
    if (line > 0) {
      std::snprintf(report_->text, sizeof report_->text,
                    "H.264/AVC Error: %s \"%s\", line %u: %s; the file is not used.", kind_,
                    shown_name, line, reason);
    } else {
      std::snprintf(report_->text, sizeof report_->text,
                    "H.264/AVC Error: %s \"%s\": %s; the file is not used.", kind_, shown_name,
                    reason);
    }
  }

  // A token for a message: at most 40 bytes, non-printable bytes replaced.
  static void printable(char* out, size_t cap, const char* s, size_t len) {
    size_t n = 0;
    const size_t limit = cap - 1;
    for (size_t i = 0; i < len && n < limit; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      // A double quote is replaced too, because the messages put names and tokens between double
      // quotes.
      out[n++] = (c >= 0x20 && c < 0x7f && c != '"') ? static_cast<char>(c) : '?';
    }
    out[n] = '\0';
  }

 private:
  SmFileReport* report_;
  const char* kind_;
  const char* name_;
};

void token_text(char (&out)[48], const Token& t) {
  if (t.len > 40) {
    // The capacity 41 leaves 40 characters and the zero; with the three dots 44 of the 48 bytes
    // are used.
    Reporter::printable(out, 41, t.text, t.len);
    std::strcat(out, "...");
  } else {
    Reporter::printable(out, sizeof out, t.text, t.len);
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Cuts the text into at most kSmMaxTokens tokens. The text ends at `size` or at a zero byte.
// Returns the token count, or -1 after reporting an overlong token or too many tokens.
int32_t tokenise(const char* text, size_t size, Token* tokens, Reporter& rep) {
  int32_t count = 0;
  uint32_t line = 1;
  size_t i = 0;
  while (i < size && text[i] != '\0') {
    const char c = text[i];
    // This test must come before is_blank, which also accepts a line feed, or the line would not
    // be counted. A CR LF pair counts as one line.
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (is_blank(c) || c == ',') {
      ++i;
      continue;
    }
    // The skip stops on the line feed, not after it, so that the next turn of the loop counts the
    // line.
    if (c == '#') {
      while (i < size && text[i] != '\0' && text[i] != '\n') ++i;
      continue;
    }
    // "=" does not end a token: "INTER4X4_LUMA=" is a single token and is refused later as an
    // unknown keyword. A "#" does end one, so "16#x" gives "16".
    const size_t start = i;
    while (i < size && text[i] != '\0' && !is_blank(text[i]) && text[i] != ',' &&
           text[i] != '#') {
      ++i;
    }
    const size_t len = i - start;
    if (len > static_cast<size_t>(kSmMaxTokenLength)) {
      Token t{text + start, static_cast<uint32_t>(len), line};
      char shown[48];
      token_text(shown, t);
      rep.fail(line, "token \"%s\" is longer than %d bytes", shown, kSmMaxTokenLength);
      return -1;
    }
    // Tested before the store, since the caller's array has exactly kSmMaxTokens entries. One
    // statement for each matrix list needs 6 * 18 + 2 * 66 = 240 tokens, and one for each offsets
    // list 9 * 18 + 3 * 66 = 360.
    if (count == kSmMaxTokens) {
      rep.fail(line, "more than %d tokens", kSmMaxTokens);
      return -1;
    }
    tokens[count++] = Token{text + start, static_cast<uint32_t>(len), line};
  }
  return count;
}

// The decimal integer that starts the token (optional sign, then digits), saturated to the
// 32-bit range. False when the token does not start with a number.
bool leading_number(const Token& t, int64_t* value) {
  uint32_t i = 0;
  bool negative = false;
  if (i < t.len && (t.text[i] == '+' || t.text[i] == '-')) {
    negative = t.text[i] == '-';
    ++i;
  }
  if (i >= t.len || t.text[i] < '0' || t.text[i] > '9') return false;
  int64_t v = 0;
  for (; i < t.len && t.text[i] >= '0' && t.text[i] <= '9'; ++i) {
    v = v * 10 + (t.text[i] - '0');
    if (v > INT32_MAX) v = int64_t{INT32_MAX} + 1;  // saturate; keeps the loop bounded
  }
  // The saturated magnitude 2147483648 becomes exactly INT32_MIN when negated; without a sign the
  // next line brings it down to INT32_MAX.
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *value = v;
  return true;
}

// One statement as the grammar reads it.
struct Statement {
  int32_t cls;
  int32_t index;
  int32_t count;        // 16 or 64
  // Only the first `count` entries belong to the current statement; the rest are unset or left
  // from an earlier one.
  int64_t values[64];   // in file order
  // Kept per value because a list may span several lines and its range is checked only later, in
  // `accept`.
  uint32_t value_line[64];
};

// The parse shared by both files. `find` maps a keyword token to (class, index). Calls
// `accept` for every statement; a false result ends the parse (accept reports).
template <typename Find, typename Accept>
int32_t parse_statements(const char* text, size_t size, Reporter& rep, Find find,
                         Accept accept) {
  // Errors inside the loop break out instead of returning, so that the delete[] at the end is
  // reached.
  Token* tokens = new (std::nothrow) Token[kSmMaxTokens];
  if (tokens == nullptr) {
    rep.fail(0, "out of memory");
    return -1;
  }
  const int32_t count = tokenise(text, size, tokens, rep);
  int32_t result = count < 0 ? -1 : 0;
  // A text with no token or a single one, for example only comments, gives 0 without a call of
  // `accept`.
  if (count >= 2) {
    Statement st;
    int32_t i = 0;
    while (i < count) {
      const Token& key = tokens[i];
      char shown[48];
      token_text(shown, key);
      int32_t cls = -1;
      const int32_t index = find(key, &cls);
      if (index < 0) {
        rep.fail(key.line, "unknown keyword \"%s\"", shown);
        result = -1;
        break;
      }
      if (i + 1 >= count || tokens[i + 1].len != 1 || tokens[i + 1].text[0] != '=') {
        rep.fail(key.line, "\"=\" expected after \"%s\"", shown);
        result = -1;
        break;
      }
      st.cls = cls;
      st.index = index;
      st.count = cls == SM_CLASS_8X8 ? 64 : 16;
      // Steps over the keyword and the "="; the value loop then leaves `i` on the next keyword. A
      // 17th value of a 4x4 list is therefore read as a keyword and refused.
      i += 2;
      bool ok = true;
      for (int32_t k = 0; k < st.count; ++k, ++i) {
        if (i >= count) {
          rep.fail(tokens[count - 1].line, "\"%s\" has %d values instead of %d", shown, k,
                   st.count);
          ok = false;
          break;
        }
        if (!leading_number(tokens[i], &st.values[k])) {
          char value[48];
          token_text(value, tokens[i]);
          rep.fail(tokens[i].line, "value %d of \"%s\" is \"%s\", not a number", k + 1, shown,
                   value);
          ok = false;
          break;
        }
        st.value_line[k] = tokens[i].line;
      }
      // Earlier statements may have been accepted before a later one fails, which is why both
      // callers collect into local arrays and store after the parse.
      if (!ok || !accept(st, shown)) {
        result = -1;
        break;
      }
    }
  }
  delete[] tokens;
  return result;
}

// Reads a whole file into a buffer of its size. Null after reporting.
char* load_file(const char* name, uint32_t* size_out, Reporter& rep) {
  const uint32_t size = sm_get_file_size(name);
  if (size == 0) {
    rep.fail(0, "cannot be opened or is empty");
    return nullptr;
  }
  if (size > kSmMaxFileBytes) {
    rep.fail(0, "is longer than %u bytes", kSmMaxFileBytes);
    return nullptr;
  }
  // The buffer gets no terminating zero, so the parser must be given its size. The caller owns it
  // and releases it with delete[].
  char* buffer = new (std::nothrow) char[size];
  if (buffer == nullptr) {
    rep.fail(0, "out of memory");
    return nullptr;
  }
  std::FILE* f = std::fopen(name, "rb");
  const size_t got = f != nullptr ? std::fread(buffer, 1, size, f) : 0;
  if (f != nullptr) std::fclose(f);
  // The file is opened a second time here and may have shrunk or vanished since it was measured; a
  // short read would leave uninitialised bytes to parse.
  if (got != size) {
    rep.fail(0, "cannot be read");
    delete[] buffer;
    return nullptr;
  }
  *size_out = size;
  return buffer;
}

void clear_report(SmFileReport* report) {
  if (report == nullptr) return;
  report->failed = 0;
  report->text[0] = '\0';
}

}  // namespace

int32_t sm_find_matrix_keyword(const char* token, int32_t* out_class) {
  if (token == nullptr) return -1;
  return find_keyword(kMatrixKeywords, token, std::strlen(token), out_class);
}

int32_t sm_find_offset_keyword(const char* token, int32_t* out_class) {
  if (token == nullptr) return -1;
  return find_keyword(kOffsetKeywords, token, std::strlen(token), out_class);
}

uint32_t sm_get_file_size(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return 0;
  long size = -1;
  // `size` stays -1 when the seek fails, so the one test below covers a failed seek, a failed
  // ftell and an empty file.
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::fclose(f);
  if (size <= 0) return 0;
  // Saturating keeps a huge file above kSmMaxFileBytes; a plain cast would turn 4294967297 bytes
  // into 1.
  return static_cast<unsigned long>(size) > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

int32_t sm_parse_matrix_text(const char* text, size_t size, const char* name,
                             SeqParameterSet* sps, SmFileReport* report) {
  clear_report(report);
  Reporter rep(report, "scaling matrix file", name);
  if (sps == nullptr || (text == nullptr && size != 0)) {
    rep.fail(0, "nothing to read into");
    return -1;
  }
  // Lists as read, applied only when the whole text is valid.
  int32_t defined[8] = {};
  int32_t use_default[8] = {};
  int16_t values[8][64] = {};
  auto find = [](const Token& t, int32_t* cls) {
    return find_keyword(kMatrixKeywords, t.text, t.len, cls);
  };
  auto accept = [&](const Statement& st, const char* shown) {
    const int32_t list = st.cls == SM_CLASS_8X8 ? 6 + st.index : st.index;
    // The first value chooses the range for the whole statement: "0 0 16 ..." asks for the default
    // list, whereas "16 0 ..." is refused because a later 0 is below 1.
    const bool defaults = st.values[0] == 0;
    for (int32_t k = 0; k < st.count; ++k) {
      const int64_t v = st.values[k];
      const int64_t low = defaults ? 0 : 1;
      if (v < low || v > 255) {
        rep.fail(st.value_line[k], "value %d of \"%s\" is %lld, outside %lld..255", k + 1, shown,
                 static_cast<long long>(v), static_cast<long long>(low));
        return false;
      }
    }
    // A repeated keyword replaces the earlier statement completely, including its use-default
    // choice.
    defined[list] = 1;
    use_default[list] = defaults ? 1 : 0;
    for (int32_t k = 0; k < st.count; ++k) values[list][k] = static_cast<int16_t>(st.values[k]);
    return true;
  };
  // Nothing has been written to `sps` up to this point, which is what keeps the set unchanged on
  // failure.
  if (parse_statements(text, size, rep, find, accept) != 0) return -1;
  for (int list = 0; list < 8; ++list) {
    // A list without a statement keeps what the set holds. seq_scaling_matrix_present_flag is not
    // touched here.
    if (!defined[list]) continue;
    sps->seq_scaling_list_present_flag[list] = 1;
    sps->use_default_scaling_matrix_flag[list] = use_default[list];
    if (list < 6) {
      const uint8_t* def = list < 3 ? kSmDefault4x4Intra : kSmDefault4x4Inter;
      for (int k = 0; k < 16; ++k) {
        sps->scaling_list_4x4[list][k] = use_default[list] ? def[k] : values[list][k];
      }
    } else {
      const uint8_t* def = list == 6 ? kSmDefault8x8Intra : kSmDefault8x8Inter;
      for (int k = 0; k < 64; ++k) {
        sps->scaling_list_8x8[list - 6][k] = use_default[list] ? def[k] : values[list][k];
      }
    }
  }
  return 0;
}

int32_t sm_read_matrix_file(const char* name, SeqParameterSet* sps, SmFileReport* report) {
  clear_report(report);
  Reporter rep(report, "scaling matrix file", name);
  // This return leaves `failed` at 0, so an empty name gives -1 without a message.
  if (sps == nullptr || name == nullptr || name[0] == '\0') return -1;
  for (int list = 0; list < 8; ++list) {
    if (sps->seq_scaling_list_present_flag[list] != 0) {
      rep.fail(0, "the settings define scaling lists already");
      return -1;
    }
  }
  uint32_t size = 0;
  char* text = load_file(name, &size, rep);
  if (text == nullptr) return -1;
  const int32_t result = sm_parse_matrix_text(text, size, name, sps, report);
  delete[] text;
  return result;
}

int32_t sm_parse_offsets_text(const char* text, size_t size, const char* name,
                              uint32_t values[kOffsetsFileValues], SmFileReport* report) {
  clear_report(report);
  Reporter rep(report, "offsets file", name);
  if (values == nullptr || (text == nullptr && size != 0)) {
    rep.fail(0, "nothing to read into");
    return -1;
  }
  uint32_t read[kOffsetsFileValues];
  // Starting from the current values lets lists that the text does not name keep theirs when the
  // whole array is copied back.
  std::memcpy(read, values, sizeof read);
  auto find = [](const Token& t, int32_t* cls) {
    return find_keyword(kOffsetKeywords, t.text, t.len, cls);
  };
  auto accept = [&](const Statement& st, const char*) {
    // The 8x8 lists follow the kOffsetsFile4x4Lists lists of 16 entries, so 8x8 index 2 starts 128
    // entries into their part.
    uint32_t* list = st.cls == SM_CLASS_8X8 ? read + kOffsetsFile4x4Lists * 16 + 64 * st.index
                                            : read + 16 * st.index;
    for (int32_t k = 0; k < st.count; ++k) {
      const ScanPos pos = st.count == 64 ? tq_scan8x8_zigzag[k] : tq_scan4x4_zigzag[k];
      // Converts scan position to raster position: entry 2 of a 4x4 zig-zag scan is x 0, y 1 and
      // lands at 4 * 1 + 0 = 4.
      const uint32_t raster = st.count == 64 ? 8 * pos.y + pos.x : 4 * pos.y + pos.x;
      const int64_t v = st.values[k];
      // There is no upper range check; leading_number has already limited the value to INT32_MAX,
      // so the cast keeps it.
      list[raster] = v < 0 ? 0u : static_cast<uint32_t>(v);
    }
    return true;
  };
  if (parse_statements(text, size, rep, find, accept) != 0) return -1;
  std::memcpy(values, read, sizeof read);
  return 0;
}

int32_t sm_read_offsets_file(const char* name, QuantTables* tables, SmFileReport* report) {
  clear_report(report);
  Reporter rep(report, "offsets file", name);
  // Null tables return without a message, while a null or empty name goes on to load_file and is
  // reported.
  if (tables == nullptr) return -1;
  uint32_t size = 0;
  char* text = load_file(name, &size, rep);
  if (text == nullptr) return -1;
  const int32_t result = sm_parse_offsets_text(text, size, name, tables->offsets_file, report);
  delete[] text;
  return result;
}
