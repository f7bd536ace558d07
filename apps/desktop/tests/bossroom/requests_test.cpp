// The Boss Room's dispatcher as the pages meet it: what gets a reply and
// which, that slow calls leave the loop free, and the remembered servers.
#include <gtest/gtest.h>

#include <future>

#include "korvan/base/encoding.hpp"
#include "korvan/base/files.hpp"
#include "korvan/bridge/qr.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "room_fixture.hpp"

using namespace korvan;
using namespace korvan::bossroom;
using remote::RemoteError;

namespace {

// Messages go in as the pages' text and replies come back through `rec_`. All rooms of one test
// share that recorder and one client folder, so what one request saves the next can read.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1); }
  Room room(Servers::Seams seams = {}) {
    // Just the seams a test left empty are filled in. A call that reaches this PC's server without
    // a seam of its own fails with "no PC".
    if (seams.call_log.empty()) seams.call_log = dir_.path() / "calls.log";
    if (!seams.this_pc) seams.this_pc = [](const json::Value&) -> Result { return unexpected(desktop::Error::failed("no PC")); };
    return Room{rec_.sender(), folder(), "nl", std::make_shared<Servers>(folder(), std::move(seams))};
  }
  std::filesystem::path folder() const { return dir_.path() / "client"; }
  std::filesystem::path servers_file() const { return folder() / "bossroom-servers.json"; }
  // The one reply of a loop call, as text.
  std::string ask(const Room& r, std::string_view text, int window = kBossRoomWindow) {
    // Counting before and after works for calls answered before `handle_page_message` returns. A
    // call that goes to a worker may reply later and needs `wait_reply` instead.
    const auto before = rec_.replies().size();
    handle_page_message(r, window, text);
    auto after = rec_.replies();
    if (after.size() == before) return "(none)";
    EXPECT_EQ(after.size(), before + 1);
    // A reply must go back to the window that asked, not to a fixed one.
    EXPECT_EQ(after.back().first, window);
    return json::compact(after.back().second);
  }

  test::TempDir dir_;
  test::RecordedRoom rec_;
};

TEST_F(Dispatcher, WhatGetsWhichReply) {
  struct Case {
    std::string text;
    std::string reply;  // "(none)" for no reply
  };
  // Text that does not parse gets silence, even where an id can be read in it. Anything that
  // parses gets a reply, with a null id if it has none. An id may be any JSON value and comes back
  // with its value unchanged; its keys appear sorted here. 65536 is one more than a u16 holds, and
  // 2400 letters are more than a level M code can carry (2331 bytes), which gives null data and
  // not an error.
  const std::vector<Case> cases = {
      {"not json", "(none)"},
      {R"({"id":1,"cmd":)", "(none)"},
      {"", "(none)"},
      {R"({"cmd":"nope"})",
       R"({"error":"unknown request: unknown variant `nope`, expected one of `boss_init`, `admin`, `servers`, `server_probe`, `server_add`, `server_remove`, `server_retry`, `service`, `use_port`, `open_url`, `party_open`, `party_close`, `party_fullscreen`, `qr`, `reach`, `repair_access`, `update_status`, `update_now`, `update_settings`, `check_update`, `setup_export`, `setup_import`","id":null,"ok":false,"type":"reply"})"},
      {" null ", R"({"error":"unknown request: invalid type: null, expected internally tagged enum Request","id":null,"ok":false,"type":"reply"})"},
      {"[]", R"({"error":"unknown request: missing field `cmd`","id":null,"ok":false,"type":"reply"})"},
      {R"({"id":"abc","cmd":"server_retry","address":"never.used"})", R"({"data":null,"id":"abc","ok":true,"type":"reply"})"},
      {R"({"id":{"b":1,"a":[2]},"cmd":"use_port","port":65536})",
       R"({"error":"unknown request: invalid value: integer `65536`, expected u16","id":{"a":[2],"b":1},"ok":false,"type":"reply"})"},
      {R"({"id":3,"cmd":"qr","text":")" + std::string(2400, 'a') + "\"}", R"({"data":null,"id":3,"ok":true,"type":"reply"})"},
      {R"({"id":4,"cmd":"servers"})", R"({"data":[],"id":4,"ok":true,"type":"reply"})"},
      {R"({"id":5,"cmd":"open_url","url":"file:///etc/passwd"})", R"({"error":"link","id":5,"ok":false,"type":"reply"})"},
  };
  auto r = room();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(ask(r, c.text), c.reply);
  }
  EXPECT_EQ(ask(r, R"({"id":6,"cmd":"servers"})", kPartyWindow), R"({"data":[],"id":6,"ok":true,"type":"reply"})");
}

TEST_F(Dispatcher, PartyCallsPostToTheLoopAndAnswerAtOnce) {
  auto r = room();
  EXPECT_EQ(ask(r, R"({"id":1,"cmd":"party_open","server":"a.example"})"), R"({"data":null,"id":1,"ok":true,"type":"reply"})");
  EXPECT_EQ(ask(r, R"({"id":2,"cmd":"party_fullscreen"})", kPartyWindow), R"({"data":null,"id":2,"ok":true,"type":"reply"})");
  EXPECT_EQ(ask(r, R"({"id":3,"cmd":"party_close"})", kPartyWindow), R"({"data":null,"id":3,"ok":true,"type":"reply"})");
  auto events = rec_.events();
  // Each of the three calls leaves two entries, its own event and then the reply, so the calls'
  // events sit at 0, 2 and 4.
  ASSERT_EQ(events.size(), 6u);
  ASSERT_TRUE(std::holds_alternative<ev::PartyOpen>(events[0]));
  EXPECT_EQ(std::get<ev::PartyOpen>(events[0]).server, "a.example");
  EXPECT_TRUE(std::holds_alternative<ev::PartyFullscreen>(events[2]));
  EXPECT_TRUE(std::holds_alternative<ev::PartyClose>(events[4]));

  // A loop that has ended: the post's text is the answer, and the reply is dropped.
  std::vector<std::string> seen;
  // This sender refuses everything except replies, which it keeps, so the text made from the
  // refused post can be checked.
  Room ended{[&seen](BossRoomEvent e) -> expected<void, desktop::Error> {
               if (auto* d = std::get_if<ev::Deliver>(&e)) {
                 seen.push_back(d->json);
                 return {};
               }
               return unexpected(desktop::Error::failed("the loop has ended"));
             },
             folder(), "nl", r.servers};
  handle_page_message(ended, kBossRoomWindow, R"({"id":9,"cmd":"party_close"})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"({"error":"the loop has ended","id":9,"ok":false,"type":"reply"})");
}

TEST_F(Dispatcher, AWorkerCallLeavesTheLoopFree) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<json::Value> to_this_pc;
  // Guards `to_this_pc`, which the worker fills and the test's thread reads.
  std::mutex m;
  Servers::Seams seams;
  seams.this_pc = [&](const json::Value& c) -> Result {
    {
      // The lock ends with this block, before the wait, so it is not held while the worker is
      // blocked.
      std::lock_guard lock(m);
      to_this_pc.push_back(c);
    }
    // Holds the worker until the test releases it. If the call ran on the loop's thread,
    // `handle_page_message` would not return and the release would never be reached.
    released.wait();
    return *json::parse(R"({"data":{"users":2},"ok":true})");
  };
  auto r = room(std::move(seams));
  // A blank server is the server on this PC.
  handle_page_message(r, kBossRoomWindow, R"({"id":1,"cmd":"admin","command":{"cmd":"status"},"server":"  "})");
  EXPECT_EQ(ask(r, R"({"id":2,"cmd":"servers"})"), R"({"data":[],"id":2,"ok":true,"type":"reply"})");
  // The one reply is that of `servers`, which overtook the earlier admin call.
  EXPECT_EQ(rec_.replies().size(), 1u);  // the admin call still waits
  release.set_value();
  auto one = rec_.wait_reply(json::Value(1));
  ASSERT_TRUE(one);
  // The outer `data` and `ok` belong to the reply; the inner ones are the server's answer, passed
  // on whole.
  EXPECT_EQ(json::compact(*one), R"({"data":{"data":{"users":2},"ok":true},"id":1,"ok":true,"type":"reply"})");
  std::lock_guard lock(m);
  ASSERT_EQ(to_this_pc.size(), 1u);
  // The server sees the inner command alone, without the page's id or server field.
  EXPECT_EQ(json::compact(to_this_pc[0]), R"({"cmd":"status"})");
}

TEST_F(Dispatcher, QrIsLevelMOnly) {
  auto r = room();
  auto reply = json::parse(ask(r, R"({"id":1,"cmd":"qr","text":"hello"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->find("data"), bridge::qr_json(bridge::qr_code("hello", bridge::QrLevel::m)));
  // The default level gives another picture for the same text, so a request that fell back to it
  // would fail here.
  EXPECT_NE(*reply->find("data"), bridge::qr_json(bridge::qr_code("hello")));
}

TEST_F(Dispatcher, BossInitShowsThisPcsUser) {
  auto r = room();
  // With no identity in the folder `me` is null. The same room shows the user further down, so the
  // identity is looked up at each call and not kept from the room's creation.
  EXPECT_EQ(ask(r, R"({"id":1,"cmd":"boss_init"})"), R"({"data":{"language":"nl","me":null,"tray":null,"version":"1.6.0"},"id":1,"ok":true,"type":"reply"})");
  // Without a tray the page is told why.
  auto no_tray = r;
  no_tray.tray_problem = "this desktop shows no tray icons";
  EXPECT_EQ(ask(no_tray, R"({"id":7,"cmd":"boss_init"})"),
            R"({"data":{"language":"nl","me":null,"tray":"this desktop shows no tray icons","version":"1.6.0"},"id":7,"ok":true,"type":"reply"})");
  auto id = client::identity_load_or_create(folder());
  ASSERT_TRUE(id);
  client::Settings s;
  s.name = "Anna";
  ASSERT_TRUE(s.save(folder()));
  auto reply = json::parse(ask(r, R"({"id":2,"cmd":"boss_init"})"));
  ASSERT_TRUE(reply);
  const auto& me = *reply->find("data")->find("me");
  EXPECT_EQ(me.find("key")->as_string(), to_hex(id->public_key()));
  EXPECT_EQ(me.find("fingerprint")->as_string(), identity::fingerprint(id->public_key()));
  EXPECT_EQ(me.find("name")->as_string(), "Anna");
}

TEST(RemoteErrorText, EachFailureHasItsCode) {
  // The code stands before the colon, if there is one. An unreachable server loses its detail and
  // becomes plain "offline", while an empty old key still leaves its place before the bar, hence
  // the two spaces.
  const std::vector<std::pair<RemoteError, std::string>> cases = {
      {RemoteError::unreachable("127.0.0.1:9: timed out"), "offline"},
      {RemoteError::key_changed("AAAA", "BBBB"), "key_changed: AAAA | BBBB"},
      {RemoteError::key_changed("", "BBBB"), "key_changed:  | BBBB"},
      {RemoteError::too_old(), "unsupported: this server cannot be managed remotely yet; update it to Korvan 1.2.0 or newer"},
      {RemoteError::refused("not the Final Boss"), "denied: refused: not the Final Boss"},
      {RemoteError::too_many_attempts(), "rate_limited: too many failed attempts, try again later"},
      {RemoteError::no_identity(), "no_identity: no Korvan identity on this PC: open the Korvan app once"},
      {RemoteError::other("unknown server"), "failed: unknown server"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(remote_error(e).text(), text);
}

TEST_F(Dispatcher, RememberedServersAreAddedReplacedAndRemoved) {
  auto r = room();
  // 70 scalar values, two bytes each: the first 64 stay.
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += "\xC3\xA9";
  // 64 letters of two bytes are 128 bytes. A cut counted in bytes would keep only 32 of them.
  const std::string cut = long_name.substr(0, 128);
  // The spaces around the address and fingerprint are gone in the stored entry.
  EXPECT_EQ(ask(r, R"({"id":1,"cmd":"server_add","address":" host.example ","fingerprint":" FP1 ","name":")" + long_name + "\"}"),
            R"({"data":[{"address":"host.example","fingerprint":"FP1","name":")" + cut + R"("}],"id":1,"ok":true,"type":"reply"})");
  // A request without a name stores an empty one, and a new address goes to the end of the list.
  EXPECT_EQ(ask(r, R"({"id":2,"cmd":"server_add","address":"10.0.0.9:40000","fingerprint":"FP2"})"),
            R"({"data":[{"address":"host.example","fingerprint":"FP1","name":")" + cut +
                R"("},{"address":"10.0.0.9:40000","fingerprint":"FP2","name":""}],"id":2,"ok":true,"type":"reply"})");
  // The same server in capitals with the default port replaces it in place, as typed.
  EXPECT_EQ(ask(r, R"({"id":3,"cmd":"server_add","address":"HOST.Example:33700","fingerprint":"FP3","name":"Raid"})"),
            R"({"data":[{"address":"HOST.Example:33700","fingerprint":"FP3","name":"Raid"},{"address":"10.0.0.9:40000","fingerprint":"FP2","name":""}],"id":3,"ok":true,"type":"reply"})");

  // Every spelling of one server goes.
  ASSERT_TRUE(remote::save_saved_servers(folder(), {{"host.example", "A", ""},
                                                     {"10.0.0.9:40000", "FP2", ""},
                                                     {" HOST.EXAMPLE:33700", "B", ""},
                                                     {"Host.example:33700 ", "C", ""}}));
  // Addresses are compared without outer spaces, without regard to case and with the default port
  // filled in, so this one spelling matches three of the four entries. The list was saved directly
  // because `server_add` would have replaced an entry and not added a second spelling.
  EXPECT_EQ(ask(r, R"({"id":4,"cmd":"server_remove","address":"host.EXAMPLE"})"),
            R"({"data":[{"address":"10.0.0.9:40000","fingerprint":"FP2","name":""}],"id":4,"ok":true,"type":"reply"})");

  // A damaged file is left as it is and each change says so.
  ASSERT_TRUE(files::write_atomic(servers_file(), "[{\"address\":1}]"));
  const std::string damaged = servers_file().string() + " is damaged";
  // The file is valid JSON, but its address is a number: a wrong shape counts as damage too. Both
  // calls must refuse before writing, or the remembered servers would be lost.
  for (std::string call : {R"({"id":5,"cmd":"server_add","address":"a.example","fingerprint":"F"})",
                           R"({"id":5,"cmd":"server_remove","address":"10.0.0.9:40000"})"}) {
    auto reply = json::parse(ask(r, call));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find("error")->as_string(), damaged);
  }
  EXPECT_EQ(*files::read_file(servers_file()), "[{\"address\":1}]");
  // Listing does not report the damage: it answers with an empty list, so an empty answer does not
  // prove that nothing is stored.
  EXPECT_EQ(ask(r, R"({"id":6,"cmd":"servers"})"), R"({"data":[],"id":6,"ok":true,"type":"reply"})");
}

TEST_F(Dispatcher, AnUnknownServerIsAFailedCallAndLogged) {
  auto r = room();
  handle_page_message(r, kBossRoomWindow, R"({"id":1,"cmd":"admin","command":{"cmd":"status"},"server":"nowhere.example"})");
  // An admin call is answered from a worker, so the test waits for the reply by its id.
  auto reply = rec_.wait_reply(json::Value(1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::compact(*reply), R"({"error":"failed: unknown server","id":1,"ok":false,"type":"reply"})");
  auto log = files::read_file(dir_.path() / "calls.log");
  ASSERT_TRUE(log);
  // The log names the command first and then the same error text that the page got.
  EXPECT_NE(log->find("status: failed: unknown server"), std::string::npos) << *log;
}

TEST_F(Dispatcher, AProbeOfNoAddress) {
  auto r = room();
  // In the raw string `\t` stays two characters, which the JSON parser turns into a tab. The
  // address is therefore blank without being empty, and it is treated as none at all.
  handle_page_message(r, kBossRoomWindow, R"({"id":1,"cmd":"server_probe","address":" \t "})");
  auto reply = rec_.wait_reply(json::Value(1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::compact(*reply), R"({"error":"failed: no address","id":1,"ok":false,"type":"reply"})");
}

}  // namespace
