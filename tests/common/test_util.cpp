/*
 * Runs ffmpeg as a child process over in-memory streams, exchanging data through scratch files.
 * Both ffmpeg helpers write the stream to a fresh path, run a shell command that names it, and
 * delete the file afterwards. Failures come back as values: -1, false or an empty vector.
 */
#include "common/test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace test_util {

std::string temp_path(const std::string& name) {
  static std::atomic<int> counter{0};
  // The atomic post-increment gives concurrent calls different numbers: in process 812 the first
  // two names start with 812_0_ and 812_1_.
  return std::string(ENC_AVC_TEST_TMP_DIR) + "/" + std::to_string(getpid()) + "_" +
         std::to_string(counter++) + "_" + name;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return false;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  return write_file(path, bytes.data(), bytes.size());
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int run_command(const std::string& command, std::string* output) {
  std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n;
  // Drains the pipe even when output is null, so the child can't block on a full pipe or die
  // writing to a closed one.
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
    if (output != nullptr) output->append(buf, n);
  }
  int status = pclose(pipe);
  // A command killed by a signal has no exit code and gives -1; a shell that can't find the
  // program gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ffmpeg_available() { return run_command("ffmpeg -version", nullptr) == 0; }

DecodeResult ffmpeg_decode(const std::vector<uint8_t>& stream, const std::string& pix_fmt) {
  DecodeResult r;
  const std::string in = temp_path("in.264");
  const std::string out = temp_path("out.yuv");
  if (!write_file(in, stream)) return r;
  r.status = run_command("ffmpeg -nostdin -hide_banner -loglevel error -xerror -f h264 -i '" + in +
                             "' -f rawvideo -pix_fmt " + pix_fmt + " -y '" + out + "'",
                         &r.log);
  // Must precede the removals; if ffmpeg created no output file, frames stays empty.
  r.frames = read_file(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return r;
}

int ffmpeg_run(const std::vector<uint8_t>& stream, const std::string& args, std::string* output) {
  const std::string in = temp_path("in.264");
  if (!write_file(in, stream)) return -1;
  int status = run_command("ffmpeg -nostdin -hide_banner -f h264 -i '" + in + "' " + args, output);
  std::remove(in.c_str());
  return status;
}

}  // namespace test_util
