// Frames made by protoc, read by korvan-wire.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "korvan/base/encoding.hpp"
#include "test_util.hpp"

namespace korvan::proto {
namespace {

struct Output {
  std::string out;
  int code;
};

Output run(const std::string& cmd) {
  Output r{"", -1};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string proto_dir() {
  std::string f = KORVAN_PROTO_FILE;
  return f.substr(0, f.rfind('/'));
}

// Encodes a text-format Envelope with protoc and returns the bytes in hex.
std::string protoc_encode(const std::string& text) {
  const std::string in = ::testing::TempDir() + "korvan_wire_in.txt";
  std::ofstream(in) << text;
  const std::string out = ::testing::TempDir() + "korvan_wire_out.bin";
  const std::string cmd = std::string(KORVAN_PROTOC) + " --encode=korvan.v0.Envelope -I " + proto_dir() + " " +
                          KORVAN_PROTO_FILE + " < " + in + " > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return to_hex(as_bytes(bytes));
}

std::string frame_hex(const std::string& body_hex) {
  Bytes prefix;
  ByteWriter(prefix).quic_varint(body_hex.size() / 2);
  return to_hex(prefix) + body_hex;
}

TEST(WireTool, ReadsFramesMadeByProtoc) {
  const std::string texts[] = {
      "request_id: 3\nhello {\n  client: \"korvan-cli\"\n  caps: \"voice\"\n  caps: \"chat\"\n}\n",
      "server_hello {\n  name: \"LAN \\303\\251\"\n  challenge: \"\\001\\377\"\n  mls_suites: 1\n"
      "  image_policy {\n  }\n}\n",
      "channel_tree {\n  channels {\n    id: 1\n    name: \"Lobby\"\n  }\n  users {\n    session: 7\n"
      "    medals {\n      title: \"MVP\"\n    }\n  }\n}\n",
      "error {\n  code: 260\n  message: \"Auth expected\"\n}\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const std::string body = protoc_encode(text);
    ASSERT_FALSE(body.empty());
    const Output printed = run(std::string(KORVAN_WIRE_TOOL) + " " + frame_hex(body));
    EXPECT_EQ(printed.code, 0);
    EXPECT_EQ(printed.out, text);
    const Output again = run(std::string(KORVAN_WIRE_TOOL) + " --encode " + frame_hex(body));
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, body + "\n");
  }
}

TEST(WireTool, ReportsReaderOutcomes) {
  const struct {
    const char* hex;
    const char* out;
    int code;
  } cases[] = {
      {"00", "", 0},
      {"02 0a00", "invalid message\n", 1},
      {"80010001", "message of 65537 bytes is larger than allowed\n", 1},
      {"4005", "incomplete message\n", 1},
      // An Envelope without its length prefix, and an empty frame with one after it.
      {"0805e203020801", "incomplete message\n", 1},
      {"00 070805e203020801", "8 bytes after the frame\n", 1},
  };
  for (const auto& c : cases) {
    std::string h;
    for (const char* p = c.hex; *p; ++p)
      if (*p != ' ') h += *p;
    const Output r = run(std::string(KORVAN_WIRE_TOOL) + " " + h);
    EXPECT_EQ(r.out, c.out) << c.hex;
    EXPECT_EQ(r.code, c.code) << c.hex;
  }
  // No frame at all, an empty one or one that is not hex: the usage, on
  // standard error.
  for (const char* args : {"", " ''", " --encode", " zz"}) {
    const Output r = run(std::string(KORVAN_WIRE_TOOL) + args + " 2>/dev/null");
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.code, 2) << args;
  }
}

}  // namespace
}  // namespace korvan::proto
