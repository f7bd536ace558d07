// The browser client core's audio deadline: per 20 ms frame with eight
// speakers, mic + voice_packet + 8 x (receive_datagram + push_pcm) +
// playout, here natively and in node against the WebAssembly build in the
// same run, with the ratio and the gzip size of the module.
//
//   bench-websession [frames [rounds]]
// The module is looked for in KORVAN_WASM_DIR, else the source tree's build/wasm.
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "websession_frame.hpp"

namespace {

std::filesystem::path wasm_dir() {
  if (const char* d = std::getenv("KORVAN_WASM_DIR")) return d;
  return std::filesystem::path(KORVAN_SOURCE_ROOT) / "build" / "wasm";
}

// The bytes gzip -9 makes of the file, or 0 when it cannot be read.
std::size_t gzip_size(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t n = z.total_out;
  deflateEnd(&z);
  return rc == Z_STREAM_END ? n : 0;
}

// The WebAssembly run's "frame_us" line, or a negative number.
double wasm_frame_us(std::size_t frames, int rounds, std::string& why) {
  const auto runner = wasm_dir() / "websession_bench.js";
  if (!std::filesystem::exists(runner)) {
    why = "no WebAssembly build at " + wasm_dir().string() + " (make wasm)";
    return -1;
  }
  const std::string cmd = "node --no-experimental-fetch '" + runner.string() + "' " + std::to_string(frames) + " " +
                          std::to_string(rounds);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    why = "node did not start";
    return -1;
  }
  std::string text;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) text.append(buf.data(), n);
  pclose(p);
  const auto at = text.find("frame_us ");
  if (at == std::string::npos) {
    why = "the WebAssembly run printed: " + text;
    return -1;
  }
  return std::strtod(text.c_str() + at + 9, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string problem;
  const double native = korvan::webbench::frame_us(frames, rounds, &problem);
  if (!problem.empty()) {
    std::printf("websession: %s\n", problem.c_str());
    return 1;
  }
  std::printf("websession frame, 8 speakers, native: %.1f us\n", native);
  std::string why;
  const double wasm = wasm_frame_us(frames, rounds, why);
  if (wasm < 0) {
    std::printf("websession frame, WebAssembly: not measured: %s\n", why.c_str());
    return 0;
  }
  const double ratio = wasm / native;
  std::printf("websession frame, 8 speakers, WebAssembly in node: %.1f us (%.3f ms; target under 2 ms: %s)\n", wasm,
              wasm / 1000.0, wasm < 2000.0 ? "met" : "MISSED");
  std::printf("websession ratio WebAssembly / native: %.2f (target at most 3: %s)\n", ratio,
              ratio <= 3.0 ? "met" : "MISSED");
  const auto module = wasm_dir() / "korvan_web_bg.wasm";
  std::printf("korvan_web_bg.wasm: %ju bytes, gzip -9 %zu bytes\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(module)), gzip_size(module));
  return 0;
}
