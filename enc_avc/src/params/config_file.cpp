#include "params/config_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kBlanks[] = " \t,";
const char kLineEnds[] = "\n\r";
const char kComments[] = "#;|>";

// "%d" conversion with a range check: optional leading white space and sign, then at least one
// decimal digit; whatever follows the digits is ignored. False for no digits or a value outside
// the 32-bit range.
bool parse_number(const char* text, int32_t* value) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Stores a text value: at most kParamTextSize - 1 characters and the terminator.
void store_text(char* field, const char* value) {
  const size_t n = strnlen(value, kParamTextSize - 1);
  std::memcpy(field, value, n);
  field[n] = 0;
}

// The assignment rules over tokens[0..last]. The last token is never taken as a key.
int apply_tokens(char* const* tokens, int last, const ConfigKeyTable* table) {
  int i = 0;
  while (i < last) {
    const int row = cfg_find_key(tokens[i], table);
    if (row < 0) {
      ++i;  // not a key: try the next token
      continue;
    }
    if (i + 2 > last || std::strcmp(tokens[i + 1], "=") != 0) return -1;
    const ConfigKey& key = table->rows[row];
    const char* value = tokens[i + 2];
    if (key.type == kConfigText) {
      // An empty text is written as nothing after "= ", so the next line's key would follow
      // here as the value. A value that is itself a key followed by "=" is that next line: the
      // field is empty and reading goes on at that key.
      if (i + 3 <= last && std::strcmp(tokens[i + 3], "=") == 0 && cfg_find_key(value, table) >= 0) {
        store_text(static_cast<char*>(key.field), "");
        i += 2;
        continue;
      }
      store_text(static_cast<char*>(key.field), value);
    } else {
      int32_t v;
      if (!parse_number(value, &v)) return -1;
      std::memcpy(key.field, &v, sizeof v);
    }
    i += 3;
  }
  return 0;
}

}  // namespace

char* cfg_load_text(const char* file_name) {
  if (file_name == nullptr) return nullptr;
  FILE* f = std::fopen(file_name, "r");
  if (f == nullptr) return nullptr;
  char* text = nullptr;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size >= 0 && size <= kConfigFileMaxBytes && std::fseek(f, 0, SEEK_SET) == 0) {
    text = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (text != nullptr) {
      const size_t got = std::fread(text, 1, static_cast<size_t>(size), f);
      text[got] = 0;  // text-mode reading may deliver fewer bytes than the file's length
    }
  }
  std::fclose(f);
  return text;
}

bool cfg_is_separator(char c, const char* set) {
  return c != 0 && set != nullptr && std::strchr(set, c) != nullptr;
}

int cfg_tokenise(char* text, char** tokens, int capacity, bool* overflow) {
  if (overflow != nullptr) *overflow = false;
  if (text == nullptr || tokens == nullptr) return -1;
  int count = 0;
  bool in_token = false;
  bool in_quotes = false;
  auto start_token = [&](char* at) {
    if (count < capacity) {
      tokens[count++] = at;
      return true;
    }
    if (overflow != nullptr) *overflow = true;
    return false;
  };
  for (char* c = text; *c != 0; ++c) {
    if (!in_quotes && cfg_is_separator(*c, kBlanks)) {
      *c = 0;
      in_token = false;
    } else if (cfg_is_separator(*c, kLineEnds)) {
      *c = 0;
      in_token = false;  // the quote state stays
    } else if (cfg_is_separator(*c, kComments)) {
      *c = 0;
      in_token = false;
      // Skip to the line end, which the next round handles; a comment at the end of the text
      // ends the walk.
      while (c[1] != 0 && !cfg_is_separator(c[1], kLineEnds)) ++c;
    } else if (*c == '"') {
      *c = 0;
      if (in_quotes) {
        in_quotes = false;
        in_token = false;
      } else {
        in_quotes = true;
        in_token = true;
        if (!start_token(c + 1)) break;
      }
    } else if (!in_token) {
      in_token = true;
      if (!start_token(c)) break;
    }
  }
  return count - 1;
}

int cfg_read_file(const char* file_name, const ConfigKeyTable* table) {
  char* text = cfg_load_text(file_name);
  if (text == nullptr) return -1;
  char* tokens[kConfigMaxTokens];
  bool overflow = false;
  const int last = cfg_tokenise(text, tokens, kConfigMaxTokens, &overflow);
  int result = apply_tokens(tokens, last, table);
  if (overflow) result = -1;  // the pairs beyond the token list were not read
  std::free(text);
  return result;
}

int cfg_parse_tokens(char* const* tokens, const ConfigKeyTable* table) {
  if (tokens == nullptr) return -1;
  int count = 0;
  while (tokens[count] != nullptr) {
    if (count == INT_MAX) return -1;
    ++count;
  }
  return apply_tokens(tokens, count - 1, table);
}

int cfg_write_file(const char* file_name, const ConfigKeyTable* table) {
  if (file_name == nullptr || file_name[0] == 0 || table == nullptr) return -1;
  FILE* f = std::fopen(file_name, "w");
  if (f == nullptr) return -1;
  char rule[80];
  std::memset(rule, '#', 79);
  rule[79] = 0;
  bool ok = std::fprintf(f, "%s\n# Encoder settings and input data\n%s\n", rule, rule) > 0;
  for (int i = 0; ok && i < kConfigKeyCount && table->rows[i].name != nullptr; ++i) {
    const ConfigKey& key = table->rows[i];
    if (key.type == kConfigText) {
      // A field filled to its end without a terminator is written up to its last byte.
      const char* text = static_cast<const char*>(key.field);
      const int n = static_cast<int>(strnlen(text, kParamTextSize));
      ok = std::fprintf(f, "%-28s= %.*s\n", key.name, n, text) > 0;
    } else {
      int32_t v;
      std::memcpy(&v, key.field, sizeof v);
      ok = std::fprintf(f, "%-28s= %d\n", key.name, v) > 0;
    }
  }
  if (std::ferror(f)) ok = false;
  if (std::fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}
