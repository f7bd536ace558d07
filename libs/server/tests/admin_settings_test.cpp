// The server settings commands: live values, server.json, the order of the
// record and the save when the save fails, and the approved password removal.
#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "korvan/server/relay/listing.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

// The refused numbers sit right next to the allowed range: ports 1023 and 65535 around 1024-65534,
// 10001 above 10000, 0 and 1001 around 1-1000. One server serves the whole table, because a
// refused command must leave nothing behind.
TEST(AdminSettings, ChecksRefuseOutOfRangeValuesAndRecordNothing) {
  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {R"({"cmd":"server.max_users","max":10001})", R"({"error":"invalid","message":"at most 10000; 0 = no limit","ok":false})"},
      {R"({"cmd":"server.port","port":1023})", R"({"error":"invalid","message":"port must be 1024-65534","ok":false})"},
      {R"({"cmd":"server.port","port":65535})", R"({"error":"invalid","message":"port must be 1024-65534","ok":false})"},
      {R"({"cmd":"server.rename","name":"a/b"})", R"({"error":"invalid","message":"invalid server name","ok":false})"},
      {R"({"cmd":"server.rename","name":"  "})", R"({"error":"invalid","message":"invalid server name","ok":false})"},
      {R"({"cmd":"server.public_host","host":"my_host"})", R"({"error":"invalid","message":"invalid address or host name","ok":false})"},
      {R"({"cmd":"server.public_host","host":"-x.org"})", R"({"error":"invalid","message":"invalid address or host name","ok":false})"},
      {R"({"cmd":"server.relay_limits","connections_per_minute":0,"entree_guests":5})", R"({"error":"invalid","message":"limits must be 1-1000","ok":false})"},
      {R"({"cmd":"server.relay_limits","connections_per_minute":5,"entree_guests":1001})", R"({"error":"invalid","message":"limits must be 1-1000","ok":false})"},
      {R"({"cmd":"server.newcomer_role","role":2})", R"x({"error":"invalid","message":"newcomers can be Spectator (0) or Player (1)","ok":false})x"},
      {R"({"cmd":"server.listing","mode":"private"})", R"({"error":"password_required","message":"a listed private server needs a password","ok":false})"},
      {R"({"cmd":"server.listing","mode":"open"})", R"({"error":"invalid","message":"invalid contact","ok":false})"},
  };
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    keep_settings(*h.server, dir.path());
    auto from = box_size(*h.server);
    // The two listing rows show the order of the checks: "private" is refused for the missing
    // password before its missing contact is noticed, while "open" needs no password and fails on
    // the contact.
    for (auto& c : cases) EXPECT_EQ(answer(run(*h.server, c.command)), c.answer) << c.command;
    EXPECT_EQ(box_size(*h.server), from);
    EXPECT_EQ(saved_settings(dir.path()), server::Settings::defaults());
    co_return;
  });
}

TEST(AdminSettings, ChangesAreLiveAndSaved) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    keep_settings(*h.server, dir.path());
    auto from = box_size(*h.server);
    const char* commands[] = {
        R"({"cmd":"server.admit_required","on":true})",   R"({"cmd":"server.max_users","max":10000})",
        R"({"cmd":"server.port","port":65534})",          R"({"cmd":"server.rename","name":"  LAN  "})",
        R"({"cmd":"server.public_host","host":"[fe80::1]"})", R"({"cmd":"server.direct_known","on":false})",
        R"({"cmd":"server.relay_limits","connections_per_minute":7,"entree_guests":3})",
        R"({"cmd":"server.newcomer_role","role":0})",
        R"({"cmd":"server.listing","mode":"open","contact":"me@lan.org","terms":true})",
    };
    for (auto t : commands) EXPECT_TRUE(run(*h.server, t)) << t;
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"server.port","port":2000})")), R"({"data":{"port":2000,"restart":true},"ok":true})");
    auto c = h.server->config();
    EXPECT_TRUE(c->admit_required);
    EXPECT_EQ(c->max_users, 10000u);
    EXPECT_EQ(c->public_host, "fe80::1");
    EXPECT_EQ(c->relay_limits.entree_guests, 3u);
    // Rank 0 is a real choice and differs from an empty optional, which stands for no newcomer
    // rank.
    EXPECT_EQ(c->newcomer_role, std::optional<std::uint32_t>(0));
    EXPECT_EQ(h.server->with_state([](server::State& s) { return s.name(); }), "LAN");
    EXPECT_TRUE(h.server->listing_wake.take());  // max_users and listing woke the listing task
    auto saved = saved_settings(dir.path());
    // Compares the complete file with the settings held by the live configuration, so a field that
    // reached just one of the two is caught even if no line below names it.
    EXPECT_EQ(saved, c->settings->second);
    EXPECT_EQ(saved.port, 2000);
    // The web port follows the port at a distance of one, so 2000 gives 2001, and the highest
    // accepted port, 65534, still leaves 65535 for it.
    EXPECT_EQ(saved.web_port, 2001);
    EXPECT_EQ(saved.name, "LAN");
    EXPECT_FALSE(saved.direct_known);
    EXPECT_EQ(saved.listing.contact, "me@lan.org");
    auto lines = lines_since(*h.server, from);
    // Nine commands from the table and the extra port change. The count is asserted before
    // indexing, as the checks below would otherwise read past the end.
    CO_ASSERT_TRUE(lines.size() == 10u);
    EXPECT_EQ(lines[4], R"(admin server.public_host {"set":true})");
    EXPECT_EQ(lines[7], R"(admin server.newcomer_role {"role":0})");
    EXPECT_EQ(lines[8], R"(admin server.listing {"mode":"open"})");
  });
}

// The password change has to take full effect even though its save fails: stored direct keys are
// forgotten and people below rank 3 are sent away.
TEST(AdminSettings, PasswordChangeForgetsKeysAndLogsOutEveryoneBelowTheFinalBoss) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    keep_settings(*h.server, dir.path());
    const auto fa = fields("Ann"), fb = fields("Bob", "10.0.0.2"), fc = fields("Boss", "10.0.0.3");
    auto ann = co_await h.connect(fa);
    auto bob = co_await h.connect(fb);
    auto boss = co_await h.connect(fc);
    h.set_person(boss, 3, proto::Rights::kAll);
    // Gives the server one direct key to forget; without it the emptiness check below would pass
    // for nothing.
    h.server->with_store([&](store::Store& st) { (void)store::add_direct_key(st, ann.key()); });
    break_settings_file(dir.path());
    auto got = answer(run(*h.server, R"({"cmd":"password.set","password":"s3cret","logout_all":true})"));
    EXPECT_TRUE(got.starts_with(R"({"error":"failed","message":"change applied but not saved: )")) << got;
    // The kicks travel through the loop, so they need this turn before the clients' messages can
    // be read.
    co_await settle();
    // The failed write left no old key valid and nobody logged in under the old password.
    EXPECT_TRUE(h.server->with_store([](store::Store& st) { return st.direct_keys.empty(); }));
    EXPECT_EQ(ann.got<proto::Kick>().at(0).reason, "server password changed");
    EXPECT_EQ(bob.got<proto::Kick>().size(), 1u);
    EXPECT_TRUE(boss.got<proto::Kick>().empty());
    EXPECT_TRUE(h.server->config()->password_hash.has_value());
    EXPECT_EQ(entries(*h.server).back().action, "password.set");
    EXPECT_EQ(json::compact(entries(*h.server).back().detail), R"({"logout_all":true,"on":true})");
  });
}

// The rule holds from both sides: going private needs a password, and the password cannot be
// removed while the listing is private. The order of the commands matters, because a command
// relies on the state left by the earlier ones.
TEST(AdminSettings, APrivateListingNeedsAPassword) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    keep_settings(*h.server, dir.path());
    EXPECT_TRUE(run(*h.server, R"({"cmd":"password.set","password":"pw"})"));
    EXPECT_TRUE(run(*h.server, R"({"cmd":"server.listing","mode":"private","contact":"a@b.cd","terms":true})"));
    // password.set without a password is the removal. It is refused here and goes through below,
    // once the listing is open.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"password.set"})")),
              R"({"error":"password_required","message":"a listed private server needs a password","ok":false})");
    EXPECT_TRUE(run(*h.server, R"({"cmd":"server.listing","mode":"open","contact":"a@b.cd","terms":true})"));
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"password.set"})")), R"({"data":{"logged_out":0},"ok":true})");
    EXPECT_FALSE(h.server->config()->password_hash);
    co_return;
  });
}

// A failed save does not roll the change back, so the record has to show it too; otherwise a
// setting would be in force without a line about it.
TEST(AdminSettings, ASaveThatFailsStillRecordsWhatStaysInForce) {
  struct Case {
    const char* command;
    const char* action;
  } cases[] = {{R"({"cmd":"server.admit_required","on":true})", "server.admit_required"},
               {R"({"cmd":"server.max_users","max":5})", "server.max_users"},
               {R"({"cmd":"server.port","port":4000})", "server.port"},
               {R"({"cmd":"server.newcomer_role","role":1})", "server.newcomer_role"},
               {R"({"cmd":"server.rename","name":"X"})", "server.rename"}};
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    keep_settings(*h.server, dir.path());
    break_settings_file(dir.path());
    for (auto& c : cases) {
      auto got = answer(run(*h.server, c.command));
      EXPECT_TRUE(got.starts_with(R"({"error":"failed","message":"change applied but not saved: )")) << got;
      EXPECT_EQ(entries(*h.server).back().action, c.action);
    }
    auto live = h.server->config();
    EXPECT_TRUE(live->admit_required);
    EXPECT_EQ(live->max_users, 5u);
    EXPECT_EQ(live->newcomer_role, std::optional<std::uint32_t>(1));
    mend_settings_file(dir.path());
    // This command changes the host and nothing else, yet the file then has port 4000 as well: a
    // save writes the complete settings, not just the field that changed.
    EXPECT_TRUE(run(*h.server, R"({"cmd":"server.public_host","host":"lan.party"})"));
    auto saved = saved_settings(dir.path());
    EXPECT_EQ(saved.port, 4000);  // the next save carries the earlier changes
    EXPECT_TRUE(saved.admit_required);
    co_return;
  });
}

// listing::validate names the offending field, or returns nothing when the listing is acceptable.
// Apart from the first two, the rows each spoil one field of a valid listing. "off" fills it with
// bad values and still passes, so those checks are skipped for a listing that is off.
TEST(AdminSettings, TheListingRules) {
  using server::records::Listing;
  // Filled by position, so the order of the fields in Listing matters here and in the "off" row.
  auto ok = Listing{"open", "Friday LAN", "host@lan.party", "", true, "2026-01-31", "nl"};
  struct Case {
    const char* name;
    std::function<void(Listing&)> change;
    const char* field;  // nullptr: acceptable
  } cases[] = {
      {"acceptable", [](Listing&) {}, nullptr},
      {"off takes anything", [](Listing& l) { l = Listing{"off", "\n", "", "", false, "x", "zz"}; }, nullptr},
      {"unknown mode", [](Listing& l) { l.mode = "public"; }, "mode"},
      {"line break in the description", [](Listing& l) { l.description = "a\nb"; }, "description"},
      {"contact without a dot after the at", [](Listing& l) { l.contact = "a@lan"; }, "contact"},
      {"contact with a dot first", [](Listing& l) { l.contact = "a@.lan.org"; }, "contact"},
      {"contact with a blank inside", [](Listing& l) { l.contact = "a b@lan.org"; }, "contact"},
      {"terms not accepted", [](Listing& l) { l.terms = false; }, "terms"},
      {"terms version not a date", [](Listing& l) { l.terms_version = "2026/01/31"; }, "terms_version"},
      {"unknown server language", [](Listing& l) { l.server_lang = "it"; }, "server_lang"},
  };
  for (auto& c : cases) {
    auto l = ok;
    c.change(l);
    auto got = listing::validate(l, "Korvan");
    EXPECT_EQ(got, c.field ? std::optional<std::string>(c.field) : std::nullopt) << c.name;
  }
  // The server name is checked along with the listing: 41 characters are too many, though the
  // listing itself is fine.
  EXPECT_EQ(listing::validate(ok, std::string(41, 'n')), std::optional<std::string>("name"));
}

// Joins the two halves of the rule: the gate decides whether an answer is a new approval, the hook
// removes the password. Running the hook on a repeated "approved" would wipe a password set since.
TEST(AdminSettings, ApprovedPasswordRemovalHappensOncePerApproval) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    keep_settings(*h.server, dir.path());
    auto hook = admin::remove_password_approved(h.server);
    listing::ApprovalGate gate;
    // Passes one answer of the list to the gate, with the mode fixed to "open", and runs the hook
    // when the gate reports a turn to approved.
    auto answer_of_list = [&](std::string_view status) {
      if (gate.turned_approved("open", status, false, false)) hook();
    };
    auto has_password = [&] { return h.server->config()->password_hash.has_value(); };
    EXPECT_TRUE(run(*h.server, R"({"cmd":"password.set","password":"pw"})"));
    auto from = box_size(*h.server);
    answer_of_list("approved");
    EXPECT_FALSE(has_password());
    EXPECT_FALSE(saved_settings(dir.path()).password_hash);
    // A password set during the same approval stays.
    EXPECT_TRUE(run(*h.server, R"({"cmd":"password.set","password":"again"})"));
    answer_of_list("approved");
    EXPECT_TRUE(has_password());
    // Leaving the approved state re-arms the gate without touching the password; the next
    // "approved" then counts as new.
    answer_of_list("pending");
    EXPECT_TRUE(has_password());
    answer_of_list("approved");  // approved anew
    EXPECT_FALSE(has_password());
    auto lines = lines_since(*h.server, from);
    EXPECT_EQ(lines, (std::vector<std::string>{R"(admin password.set {"on":false,"reason":"open_approved"})",
                                               R"(admin password.set {"logout_all":false,"on":true})",
                                               R"(admin password.set {"on":false,"reason":"open_approved"})"}));
    answer_of_list("pending");
    // The gate fires again here, but the password is already gone and the hook records nothing, so
    // the count stays at three.
    answer_of_list("approved");  // nothing to remove: nothing recorded
    EXPECT_EQ(lines_since(*h.server, from).size(), 3u);
    // A changed mode counts as a new approval.
    listing::ApprovalGate g2;
    // A gate of its own, fed by hand. Approval under "private" gives false, and it also makes the
    // following "open" count as new, although the status was "approved" throughout.
    EXPECT_TRUE(g2.turned_approved("open", "approved", false, false));
    EXPECT_FALSE(g2.turned_approved("private", "approved", false, false));
    EXPECT_TRUE(g2.turned_approved("open", "approved", false, false));
    EXPECT_FALSE(g2.turned_approved("open", "approved", true, false));  // a pending change is no approval
    co_return;
  });
}

}  // namespace
}  // namespace korvan::test
