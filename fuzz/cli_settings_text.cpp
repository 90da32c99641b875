// The command-line host's settings text: arbitrary bytes as a settings file and as one
// field=value argument never write outside the record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "settings_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  const std::string text(reinterpret_cast<const char*>(data), size);
  settings_assign(&s, text);
  char path[] = "/tmp/fuzz_cli_settings_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) settings_read_file(&s, path);
  close(fd);
  unlink(path);
  return 0;
}
