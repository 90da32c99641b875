/*
 * Turns text into writes at byte offsets inside the settings record, guided by the kSettingsFields
 * table. A file is cut into lines, and each one left after trimming goes through settings_assign,
 * the same route a single assignment takes. That function finds the field, checks the index and
 * the value, and only then stores, so a refused assignment leaves the record untouched. Errors
 * travel back as strings, with an empty one meaning success.
 */
#include "settings_text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool cli_parse_long(const char* text, long long lo, long long hi, long long* out) {
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix decide: "0x10" is 16 and "010" is 8.
  const long long v = std::strtoll(text, &end, 0);
  if (end == text || *end != 0 || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

namespace {

std::string trim(const std::string& text) {
  const size_t a = text.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = text.find_last_not_of(" \t\r");
  return text.substr(a, b - a + 1);
}

}  // namespace

const SettingsField* settings_find_field(const std::string& name) {
  for (int i = 0; i < kSettingsFieldCount; ++i)
    if (name == kSettingsFields[i].name) return &kSettingsFields[i];
  return nullptr;
}

// The index is not checked here; settings_assign compares it with f->count before calling.
unsigned char* settings_field_address(EncoderSettings* s, const SettingsField& f, int index) {
  return reinterpret_cast<unsigned char*>(s) + f.offset + settings_field_size(f) * static_cast<size_t>(index);
}

std::string settings_assign(EncoderSettings* s, const std::string& assignment) {
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos) return "expected field=value, got '" + assignment + "'";
  std::string name = trim(assignment.substr(0, eq));
  const std::string value = trim(assignment.substr(eq + 1));
  long long index = 0;
  const size_t bracket = name.find('[');
  if (bracket != std::string::npos) {
    // For "name[3]" the bracket is at 4 and the size is 7, so one character, "3", is parsed.
    // "name[]" leaves empty text, which cli_parse_long refuses.
    if (name.back() != ']' ||
        !cli_parse_long(name.substr(bracket + 1, name.size() - bracket - 2).c_str(), 0, 1 << 20, &index)) {
      return "bad index in '" + assignment + "'";
    }
    name.resize(bracket);
  }
  const SettingsField* f = settings_find_field(name);
  if (f == nullptr) return "no settings field '" + name + "'";
  if (index >= f->count) return "'" + name + "' has " + std::to_string(f->count) + " entries";
  unsigned char* at = settings_field_address(s, *f, static_cast<int>(index));
  if (f->kind == kFieldDouble) {
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // Empty text needs its own test, because strtod then stops at the terminator and *end is 0.
    if (value.empty() || *end != 0) return "'" + value + "' is not a number";
    std::memcpy(at, &v, sizeof v);
    return "";
  }
  long long v = 0;
  const bool ok = f->kind == kFieldInt ? cli_parse_long(value.c_str(), INT32_MIN, INT32_MAX, &v)
                                       : cli_parse_long(value.c_str(), 0, 255, &v);
  if (!ok) return "'" + value + "' is not a value for " + name;
  if (f->kind == kFieldInt) {
    const int32_t w = static_cast<int32_t>(v);
    std::memcpy(at, &w, sizeof w);
  } else {
    *at = static_cast<unsigned char>(v);
  }
  return "";
}

std::string settings_read_file(EncoderSettings* s, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "cannot open settings file '" + path + "': " + std::strerror(errno);
  std::string line, error;
  int number = 0;
  int c = 0;
  // EOF is tested only after the line has been handled, so a last line without a newline still
  // counts.
  while (error.empty() && c != EOF) {
    line.clear();
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
      if (line.size() > 4096) break;
      line.push_back(static_cast<char>(c));
    }
    ++number;
    // The limit includes comment text: 4096 characters pass, 4097 do not.
    if (line.size() > 4096) {
      error = path + ":" + std::to_string(number) + ": line too long";
      break;
    }
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    const std::string why = settings_assign(s, line);
    if (!why.empty()) error = path + ":" + std::to_string(number) + ": " + why;
  }
  std::fclose(file);
  return error;
}
