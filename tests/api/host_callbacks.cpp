// Host printer and allocator look-up, the default printer and the library information.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "api/host_callbacks.h"

namespace {

std::string g_seen;

int host_err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_seen = std::string("err:") + text;
  return 0;
}

void* host_alloc(size_t) { return nullptr; }

// Supplies only "err_printf" and "malloc"; knows nothing else.
HostFunction partial_resources(const char* name) {
  if (std::strcmp(name, "err_printf") == 0) return reinterpret_cast<HostFunction>(host_err);
  if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<HostFunction>(host_alloc);
  return nullptr;
}

HostFunction no_resources(const char*) { return nullptr; }

}  // namespace

TEST(HostCallbacks, LookupByNameWithDefaults) {
  HostCallbacks cb;
  std::memset(&cb, 0, sizeof cb);
  api_lookup_host_callbacks(partial_resources, &cb);
  EXPECT_EQ(cb.err_printf, reinterpret_cast<HostPrintFunction>(host_err));
  EXPECT_EQ(cb.host_malloc, reinterpret_cast<HostAllocFunction>(host_alloc));
  EXPECT_EQ(cb.wrn_printf, api_print_default);
  EXPECT_EQ(cb.inf_printf, api_print_default);
  EXPECT_EQ(cb.prg_printf, api_progress_noop);
  EXPECT_EQ(cb.dbg_printf, api_debug_noop);
  ASSERT_NE(cb.host_free, nullptr);
  cb.err_printf("H.264/AVC Error: %d", 7);
  EXPECT_EQ(g_seen, "err:H.264/AVC Error: 7");

  for (ResourceCallback rc : {static_cast<ResourceCallback>(nullptr), no_resources}) {
    std::memset(&cb, 0, sizeof cb);
    api_lookup_host_callbacks(rc, &cb);
    EXPECT_EQ(cb.err_printf, api_print_default);
    EXPECT_EQ(cb.dbg_printf, api_debug_noop);
    void* block = cb.host_malloc(16);
    ASSERT_NE(block, nullptr);
    cb.host_free(block);

    // Errors, warnings and information reach standard output; progress and debugging do not.
    testing::internal::CaptureStdout();
    cb.err_printf("e%d", 1);
    cb.wrn_printf("w%s", "2");
    cb.inf_printf("i");
    cb.prg_printf("p");
    cb.dbg_printf(nullptr, 1, "d");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "e1\nw2\ni\n");
  }
}

TEST(HostCallbacks, DefaultPrinterCutsLongText) {
  const std::string long_text(2000, 'x');
  testing::internal::CaptureStdout();
  api_print_default("%s", long_text.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(out.size(), 511u);  // within the 512-byte buffer, terminator included
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find_first_not_of('x'), 510u);

  // A '%' in an argument is printed as it stands.
  testing::internal::CaptureStdout();
  api_print_default("%s", "100% done");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "100% done\n");
}

TEST(ApiInfo, ItemsById) {
  const struct {
    uint32_t id;
    int32_t result;
    const char* text;  // null: compare a u32
    uint32_t number;
  } cases[] = {{1, 0, "Vantrel (Consumer) AVC/H.264 Encoder", 0},
               {2, 0, nullptr, 4},
               {3, 0, nullptr, 1},
               {5, 0, "ZXPLATFORM_X64", 0},
               {0, 1, "", 0},
               {6, 1, "", 0}};
  for (const auto& c : cases) {
    char out[64] = {};
    EXPECT_EQ(api_get_info(c.id, out), c.result) << c.id;
    if (c.text != nullptr) {
      EXPECT_STREQ(out, c.text) << c.id;  // the zeroed buffer terminates the text
    } else {
      uint32_t v;
      std::memcpy(&v, out, sizeof v);
      EXPECT_EQ(v, c.number) << c.id;
    }
  }
  EXPECT_EQ(api_get_info(1, nullptr), 1);

  // The version text: four dot-separated decimal numbers, no terminating zero written.
  char version[64];
  std::memset(version, '#', sizeof version);
  ASSERT_EQ(api_get_info(4, version), 0);
  const std::string v(version, std::strchr(version, '#') - version);
  int parts[4];
  char tail;
  EXPECT_EQ(std::sscanf(v.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail), 4) << v;
}

TEST(ApiInfo, ExportsWithoutInstance) {
  ApiInfoFunction info = h264OutVideoGetAPIExt(1);
  ASSERT_NE(info, nullptr);
  uint32_t word = 0;
  EXPECT_EQ(info(2, &word), 0);
  EXPECT_EQ(word, 4u);
  EXPECT_EQ(info(6, &word), 1);
  for (uint32_t id : {0u, 2u, 0xFFFFFFFFu}) EXPECT_EQ(h264OutVideoGetAPIExt(id), nullptr) << id;

  EncoderSettings s;
  std::memset(&s, 0, sizeof s);
  s.max_bit_rate = 12345678;
  EXPECT_EQ(h264OutVideoGetMaxBitrate(&s), 0);
  EXPECT_EQ(h264OutVideoGetMaxBitrate(nullptr), 0);
}
