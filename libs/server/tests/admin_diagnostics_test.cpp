// The diagnostics readers: black-box pages and verification of a damaged
// file at each fault, the replay after its last sample, the log tail past
// its newest line.
#include <gtest/gtest.h>

#include <fstream>

#include "admin_read_fixture.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

// Writes straight to the box without going through a command; on a fresh box the entries are
// numbered from 1.
void append(server::Server& s, std::size_t n) {
  s.with_blackbox([&](server::BlackBox& b) {
    for (std::size_t i = 0; i < n; ++i) b.append("admin", "test.step", json::Value::object());
  });
}

// The numbers of the entries listed, and the count.
std::pair<std::vector<std::uint64_t>, std::uint64_t> page(server::Server& s, std::uint64_t after) {
  auto got = run(s, R"({"cmd":"blackbox.list","after":)" + std::to_string(after) + "}");
  EXPECT_TRUE(got);
  std::vector<std::uint64_t> ns;
  for (auto& e : got->find("entries")->as_array()) ns.push_back(e.find("n")->as_u64());
  // The count covers the whole box, not the page: with 1200 entries a page of 500 still reports
  // 1200.
  return {ns, got->find("count")->as_u64()};
}

// Both ends are included, so numbers(501, 1000) has 500 elements.
std::vector<std::uint64_t> numbers(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (auto n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// "after" is exclusive, so the last number of one page is the argument for the next: 0, 500, 1000.
// Asking after 1200 gives no entries but the full count.
TEST(BlackboxList, PagesOf500AndTheCount) {
  ReadServer r;
  EXPECT_EQ(page(*r.server, 0), std::make_pair(std::vector<std::uint64_t>{}, std::uint64_t{0}));
  append(*r.server, 1200);
  EXPECT_EQ(page(*r.server, 0), std::make_pair(numbers(1, 500), std::uint64_t{1200}));
  EXPECT_EQ(page(*r.server, 500), std::make_pair(numbers(501, 1000), std::uint64_t{1200}));
  EXPECT_EQ(page(*r.server, 1000), std::make_pair(numbers(1001, 1200), std::uint64_t{1200}));
  EXPECT_EQ(page(*r.server, 1200), std::make_pair(std::vector<std::uint64_t>{}, std::uint64_t{1200}));
  EXPECT_EQ(box_size(*r.server), 1200u) << "listing records nothing";
}

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_lines(const std::filesystem::path& p, const std::vector<std::string>& lines) {
  std::ofstream out(p, std::ios::trunc);
  for (auto& l : lines) out << l << "\n";
}

TEST(BlackboxVerify, AnIntactFileAndOneDamagedAtEachFault) {
  struct Case {
    const char* reason;
    std::function<std::string(server::records::Entry)> damage;  // of the second line
  };
  // Each edit is made to a parsed entry and written back with its stored hash and signature, which
  // is how a changed `who` shows up as a hash fault. The signature edit swaps the first character
  // for one that is certain to differ: '0' becomes '1', anything else becomes '0'.
  const Case cases[] = {
      {"order", [](server::records::Entry e) { e.n = 7; return e.write_json(); }},
      {"chain", [](server::records::Entry e) { e.prev = std::string(64, 'a'); return e.write_json(); }},
      {"hash", [](server::records::Entry e) { e.who = "somebody else"; return e.write_json(); }},
      {"signature", [](server::records::Entry e) { e.sig[0] = e.sig[0] == '0' ? '1' : '0'; return e.write_json(); }},
      {"unreadable", [](server::records::Entry) { return std::string("{\"n\":2,"); }},
  };
  {
    // Declared before the server, so the directory is destroyed after it and outlives the open
    // box.
    TempDir dir;
    ReadServer r(dir.path());
    append(*r.server, 3);
    EXPECT_EQ(json::compact(*run(*r.server, R"({"cmd":"blackbox.verify"})")), R"({"entries":3,"ok":true})");
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir dir;
    ReadServer r(dir.path());
    append(*r.server, 3);
    auto file = dir.path() / "blackbox.jsonl";
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 3u);
    auto second = server::records::Entry::from_json_slice(lines[1]);
    ASSERT_TRUE(second);
    lines[1] = c.damage(*second);
    // The file is replaced under a running server, so the verification has to read the disk and
    // not rely on what the server remembers.
    write_lines(file, lines);
    auto got = run(*r.server, R"({"cmd":"blackbox.verify"})");
    ASSERT_TRUE(got) << "a broken chain is an answer, not an error";
    // Checking stops at the damaged line: of three entries, 2 are counted, the broken one
    // included. The exact text is compared, so key order matters too.
    EXPECT_EQ(json::compact(*got),
              std::string(R"({"broken_at":2,"entries":2,"ok":false,"reason":")") + c.reason + "\"}");
  }
}

TEST(Replay, OnlySamplesAfterTheGivenTime) {
  ReadServer r;
  r.server->with_meter([](perf::PerfMeter& m) {
    for (std::uint64_t at : {60'000, 120'000, 180'000}) {
      server::records::PerfSample s;
      s.at_ms = at;
      s.kbps_in = static_cast<std::uint32_t>(at / 1000);
      // The four numbers all differ, so two fields swapped in the output would change the JSON
      // expected below.
      s.people.push_back({"Ann", "FP", 1, 20, 3, 2, false, false});
      m.samples.push_back(s);
    }
  });
  // The bound is exclusive: a sample taken exactly at "after_ms" is left out.
  auto at_ms = [&](std::uint64_t after) {
    auto got = run(*r.server, R"({"cmd":"replay","after_ms":)" + std::to_string(after) + "}");
    EXPECT_TRUE(got);
    EXPECT_EQ(got->find("interval_s")->as_u64(), 60u);
    std::vector<std::uint64_t> out;
    for (auto& s : got->find("samples")->as_array()) out.push_back(s.find("at_ms")->as_u64());
    return out;
  };
  EXPECT_EQ(at_ms(0), (std::vector<std::uint64_t>{60'000, 120'000, 180'000}));
  EXPECT_EQ(at_ms(120'000), (std::vector<std::uint64_t>{180'000}));
  EXPECT_EQ(at_ms(180'000), (std::vector<std::uint64_t>{}));
  auto first = run(*r.server, R"({"cmd":"replay"})");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::compact(first->find("samples")->as_array()[0].find("people")->as_array()[0]),
            R"({"channel":1,"fingerprint":"FP","jitter_ms":2,"loss_permille":3,"name":"Ann","ping_ms":20,"relay":false})");
}

TEST(LogTail, LinesAfterTheGivenNumberAndNoneBeyondTheNewest) {
  ReadServer r;
  log_tail::push("info", "first of the test");
  log_tail::push("warn", "second of the test");
  auto all = run(*r.server, R"({"cmd":"log.tail"})");
  ASSERT_TRUE(all);
  ASSERT_TRUE(all->is_array());
  // The log is not tied to this server and may already hold other lines, so the test sets a
  // minimum and works back from the newest.
  ASSERT_GE(all->as_array().size(), 2u);
  auto newest = all->as_array().back().find("seq")->as_u64();
  EXPECT_EQ(all->as_array().back().find("text")->as_string(), "second of the test");

  auto one = run(*r.server, R"({"cmd":"log.tail","after":)" + std::to_string(newest - 1) + "}");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->as_array().size(), 1u);
  EXPECT_EQ(one->as_array()[0].find("level")->as_string(), "warn");
  // UINT64_MAX guards against an "after + 1" that would wrap to 0 and return the whole log.
  for (auto after : {newest, newest + 1, std::uint64_t{UINT64_MAX}})
    EXPECT_EQ(json::compact(*run(*r.server, R"({"cmd":"log.tail","after":)" + std::to_string(after) + "}")), "[]");
}

}  // namespace
}  // namespace korvan::test
