// Runs ffmpeg's trace_headers filter over a stream and collects the header fields it prints,
// unit by unit, for comparison with the values the writers were given.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"

namespace trace {

using Field = std::pair<std::string, int64_t>;

struct Unit {
  std::string title;  // "Sequence Parameter Set", "Picture Parameter Set", ...
  std::vector<Field> fields;
};

// Parses the lines "[trace_headers @ 0x..] <bit position> <name> <bits> = <value>"; every other
// line after the prefix starts a unit (except the "Extradata" and "Packet" lines).
inline std::vector<Unit> parse(const std::string& log) {
  std::vector<Unit> units;
  std::istringstream in(log);
  std::string line;
  const std::string tag = "[trace_headers @ ";
  while (std::getline(in, line)) {
    const size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    const size_t close = line.find("] ", at);
    if (close == std::string::npos) continue;
    const std::string rest = line.substr(close + 2);
    if (rest.empty()) continue;
    if (rest[0] >= '0' && rest[0] <= '9') {
      std::istringstream f(rest);
      std::string pos, name, bits, eq, value;
      f >> pos >> name >> bits >> eq >> value;
      if (eq != "=" || units.empty()) continue;
      units.back().fields.emplace_back(name, std::strtoll(value.c_str(), nullptr, 10));
    } else if (rest.rfind("Extradata", 0) != 0 && rest.rfind("Packet", 0) != 0) {
      units.push_back(Unit{rest, {}});
    }
  }
  return units;
}

inline std::vector<Unit> run(const std::vector<uint8_t>& stream, std::string* log = nullptr) {
  std::string out;
  test_util::ffmpeg_run(stream, "-c:v copy -copyinkf -bsf:v trace_headers -f null -", &out);
  if (log != nullptr) *log = out;
  return parse(out);
}

// Fields of a unit without the NAL header and the trailing bits, which every unit has.
inline std::vector<Field> body(const Unit& u) {
  std::vector<Field> out;
  for (const Field& f : u.fields) {
    if (f.first == "forbidden_zero_bit" || f.first == "nal_ref_idc" ||
        f.first == "nal_unit_type" || f.first == "rbsp_stop_one_bit" ||
        f.first == "rbsp_alignment_zero_bit") {
      continue;
    }
    out.push_back(f);
  }
  return out;
}

inline std::string to_text(const std::vector<Field>& fields) {
  std::string s;
  for (const Field& f : fields) s += f.first + " = " + std::to_string(f.second) + "\n";
  return s;
}

}  // namespace trace
