// The Boss Room's instance names and the party window's address.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <thread>
#include <fstream>

#include "korvan/bossroom/instance.hpp"
#include "korvan/bossroom/run.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::bossroom {
namespace {

// OpenSSL's SipHash with one compression and three finalization rounds over
// the same bytes, as the 64-bit number it writes little-endian.
std::string openssl_suffix(const std::string& value) {
  korvan::test::TempDir dir;
  const auto in = dir.path() / "in";
  {
    std::ofstream f(in, std::ios::binary);
    const std::uint64_t n = value.size();
    for (int k = 0; k < 8; ++k) f.put(static_cast<char>((n >> (8 * k)) & 0xff));
    f << value;
  }
  const std::string command = "openssl mac -macopt hexkey:00000000000000000000000000000000 -macopt size:8 "
                              "-macopt c-rounds:1 -macopt d-rounds:3 -in '" + in.string() + "' SIPHASH 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.size() != 16) return "openssl: " + out;
  std::string number = "-";
  for (int byte = 7; byte >= 0; --byte) {
    for (int k = 0; k < 2; ++k) number.push_back(static_cast<char>(std::tolower(out[static_cast<std::size_t>(byte * 2 + k)])));
  }
  return number;
}

TEST(InstanceSuffix, IsNoneWhenUnsetAndOpenSslsSipHashOtherwise) {
  EXPECT_EQ(instance_suffix(std::nullopt), "");
  // The empty value has a suffix of its own; an 8-byte value shows the
  // rounds past the first block; the long ones carry a tail.
  const std::string values[] = {"", "/tmp/abc", "/home/anne/Korvan data/\xc3\xa4", std::string(63, 'x')};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    const std::string suffix = instance_suffix(value);
    EXPECT_EQ(suffix.size(), 17u);
    EXPECT_EQ(suffix, openssl_suffix(value));
  }
  EXPECT_NE(instance_suffix("a"), instance_suffix("b"));
}

TEST(PartyQuery, KeepsUnreservedBytesAndEncodesTheRest) {
  struct Case {
    std::optional<std::string> server;
    std::string query;
  };
  const Case cases[] = {
      {std::nullopt, "?view=party"},
      {"", "?view=party&server="},
      {"a b", "?view=party&server=a%20b"},
      {"Host-1.lan_~:33700", "?view=party&server=Host-1.lan_~:33700"},
      {"[::1]:9/x?y=1&z#", "?view=party&server=%5B::1%5D:9%2Fx%3Fy%3D1%26z%23"},
      {"é", "?view=party&server=%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(party_query(c.server), c.query);
  }
}

// A holder's lock keeps the second claim out and its socket takes the show;
// a socket left behind by a holder that died does not stop the next one.
TEST(ClaimInstance, TheSecondClaimShowsTheFirstAndAStaleSocketIsReplaced) {
  korvan::test::TempDir dir;
  const auto first = claim_instance(dir.path(), "-t");
  ASSERT_EQ(first.outcome, Instance::Outcome::kFirst);
  ASSERT_GE(first.listen_fd, 0);
  EXPECT_EQ(claim_instance(dir.path(), "-t").outcome, Instance::Outcome::kAlreadyRunning);
  // Another suffix is another data folder.
  const auto other = claim_instance(dir.path(), "-u");
  EXPECT_EQ(other.outcome, Instance::Outcome::kFirst);
  std::atomic<int> shows = 0;
  std::thread listener([&] { show_listener(first.listen_fd, [&] { ++shows; }); });
  EXPECT_TRUE(korvan::test::eventually([&] { return shows == 1; }));
  EXPECT_EQ(claim_instance(dir.path(), "-t").outcome, Instance::Outcome::kAlreadyRunning);
  EXPECT_TRUE(korvan::test::eventually([&] { return shows == 2; }));
  ::shutdown(first.listen_fd, SHUT_RDWR);  // ends the listener's accept
  listener.join();

  // The holder dies: its lock goes, its socket file stays.
  ::close(first.lock_fd);
  ::close(first.listen_fd);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "KorvanBossRoomShow-t"));
  const auto next = claim_instance(dir.path(), "-t");
  EXPECT_EQ(next.outcome, Instance::Outcome::kFirst);
  EXPECT_GE(next.listen_fd, 0);
  for (const int fd : {next.lock_fd, next.listen_fd, other.lock_fd, other.listen_fd}) ::close(fd);
}

}  // namespace
}  // namespace korvan::bossroom
