// The engine's configuration text: arbitrary bytes are tokenised and parsed into a key table
// bound to fresh records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "params/config_file.h"
#include "params/config_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kConfigFileMaxBytes)) return 0;
  char* text = static_cast<char*>(std::malloc(size + 1));
  if (text == nullptr) return 0;
  std::memcpy(text, data, size);
  text[size] = '\0';
  static char* tokens[kConfigMaxTokens + 1];
  bool overflow = false;
  int last = cfg_tokenise(text, tokens, kConfigMaxTokens, &overflow);
  tokens[last + 1] = nullptr;
  static EncoderParams params;
  static FrameInfo frame;
  static ConfigFileNames names;
  static ConfigKeyTable table;
  cfg_build_key_table(&table, &params, &frame, &names);
  cfg_parse_tokens(tokens, &table);
  std::free(text);
  return 0;
}
