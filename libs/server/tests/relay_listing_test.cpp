// The listing task on a manual clock against the fixture list service: what
// goes out when, what is recorded, and the password removal once per approval.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>

#include "admin_fixture.hpp"
#include "korvan/server/relay/listing.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "korvan/testing/list_fixture.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// The list service answers from its own thread: the loop turns until the answer is in.
asio::awaitable<bool> in_time(const std::function<bool()>& pred) { co_return co_await until(pred, 10s); }

// One task lives through all the steps, and each step starts from the state the one before left:
// the status, the password and the entry last applied. Moving or removing a step therefore changes
// what the later ones should expect.
TEST(ListingTask, OneScenarioOnAManualClock) {
  // One turn of the scenario: what is set up, how far the clock moves, the answer given and what
  // must hold after it. An advance of 0s means the task has to act on the command itself, without
  // any time passing.
  struct Step {
    const char* what;
    const char* command;  // run first; nullptr: none
    std::chrono::seconds advance;
    int status;
    const char* answer;
    const char* path;  // the request it makes; nullptr: none
    bool password_after;
    // The relay byte counter, stored before the step and compared after it. A heartbeat that
    // succeeds takes off what it reported, 5000 to 0; one that fails leaves the 700 for the next.
    std::optional<std::uint64_t> bytes_before{}, bytes_after{};
  };
  const char* open = R"({"cmd":"server.listing","mode":"open","description":"Friday LAN","contact":"host@lan.party","terms":true})";
  // Waits are 300 s as a rule and 90 s after a pending answer. The password goes only when an open
  // listing becomes approved: it stays if the listing was approved already, has a change pending
  // or expired terms, or is private.
  const Step steps[] = {
      {"a fresh open start applies", nullptr, 0s, 200, R"({"status":"approved"})", "apply", false},
      {"a password set while approved stays", R"({"cmd":"password.set","password":"pw2"})", 300s, 200,
       R"({"status":"approved"})", "heartbeat", true, 5000, 0},
      {"a failed heartbeat subtracts nothing", nullptr, 300s, 500, R"({"error":"down"})", "heartbeat", true, 700, 700},
      {"a change of lang only keeps heartbeats, at once",
       R"({"cmd":"server.listing","mode":"open","description":"Friday LAN","contact":"host@lan.party","terms":true,"lang":"nl"})",
       0s, 200, R"({"status":"pending"})", "heartbeat", true},
      {"pending shortens the wait; approved again removes the password", nullptr, 90s, 200, R"({"status":"approved"})",
       "heartbeat", false},
      {"unknown", R"({"cmd":"password.set","password":"pw3"})", 300s, 200, R"({"status":"unknown"})", "heartbeat", true},
      {"after unknown an apply; change pending keeps the password", nullptr, 300s, 200,
       R"({"status":"approved","change_pending":true})", "apply", true},
      {"a changed entry applies at once; expired terms keep the password",
       R"({"cmd":"server.listing","mode":"open","description":"Saturday LAN","contact":"host@lan.party","terms":true})", 0s, 200,
       R"({"status":"approved","terms_expired":true})", "apply", true},
      {"private keeps the password",
       R"({"cmd":"server.listing","mode":"private","description":"Friday LAN","contact":"host@lan.party","terms":true})",
       0s, 200, R"({"status":"approved"})", "apply", true},
      {"off withdraws once", R"({"cmd":"server.listing","mode":"off"})", 0s, 200, R"({"status":"withdrawn"})",
       "withdraw", true},
      {"and nothing after", nullptr, 300s, 200, "{}", nullptr, true},
  };

  TempDir dir;
  ListService svc;
  asio::thread_pool blocking(2);
  run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Harness h(ex, {}, dir.path());
        keep_settings(*h.server, dir.path());
        // The password is set before the listing opens, so the first approval has one to remove.
        EXPECT_TRUE(run(*h.server, R"({"cmd":"password.set","password":"pw"})"));
        EXPECT_TRUE(run(*h.server, open));
        // Marks the end of the black box so far, so that only lines written by the scenario are
        // counted later.
        const auto box_from = box_size(*h.server);
        auto clock = std::make_shared<korvan::ManualClock>();
        auto ctx = listing::ListingCtx::of(h.server, relay::ListService{svc.base(), svc.seams(), blocking.get_executor()});
        // The removal is hooked in as a callback of the listing context; without it an approval
        // would leave the password in place.
        ctx.on_open_approved = admin::remove_password_approved(h.server);
        auto id = std::make_shared<const identity::Identity>(identity::Identity::generate());
        asio::cancellation_signal stop;
        svc.script({{"apply", {{200, R"({"note":"0","status":"approved"})"}}}});

        // The number of requests accounted for so far; each step may add one at most.
        std::size_t seen = 0;
        bool started = false;
        auto ended = std::make_shared<bool>(false);  // the task has returned
        for (std::size_t i = 0; i < std::size(steps); ++i) {
          const auto& s = steps[i];
          SCOPED_TRACE(s.what);
          auto answer = json::parse(s.answer);
          CO_ASSERT_TRUE(answer);
          // The step's number goes into the answer as its note. Several steps share the same
          // status, and the note is what tells this step's answer from an earlier one in the
          // record.
          answer->set("note", std::to_string(i));
          const Answer a{s.status, json::compact(*answer)};
          // All three paths get the same answer, so a request to the wrong path is still answered
          // and fails at the path check instead of in a timeout.
          svc.script({{"apply", {a}}, {"heartbeat", {a}}, {"withdraw", {a}}});
          if (s.bytes_before) h.server->relay_bytes->store(*s.bytes_before);
          if (s.command) {
            EXPECT_TRUE(run(*h.server, s.command));
          }
          // The task starts only after the first answer is scripted, because it applies at once.
          if (!started) {
            asio::co_spawn(ex, listing::task(id, ctx, h.server, clock),
                           asio::bind_cancellation_slot(stop.slot(), [ended](std::exception_ptr) { *ended = true; }));
            started = true;
          }
          if (s.advance > 1s) {
            // Not a moment early: a second before, the task still sleeps until then.
            clock->advance(s.advance - 1s);
            auto asleep = [&] { return clock->armed_for(clock->now() + 1s); };
            EXPECT_TRUE(co_await until(asleep, 5s));
            EXPECT_EQ(svc.requests().size(), seen);
            clock->advance(1s);
          }
          // The pass is over once the task sleeps until the next one.
          auto passed = [&] {
            return clock->armed_for(clock->now() + listing::kInterval) ||
                   clock->armed_for(clock->now() + listing::kPendingInterval);
          };
          if (!s.path) {
            EXPECT_TRUE(co_await until(passed, 10s));
            EXPECT_EQ(svc.requests().size(), seen);
            continue;
          }
          EXPECT_TRUE(co_await in_time([&] { return svc.requests().size() == seen + 1; }));
          seen = svc.requests().size();
          EXPECT_EQ(svc.paths().back(), s.path);
          // Recorded once the answer is in.
          auto note = std::to_string(i);
          EXPECT_TRUE(co_await in_time([&] {
            auto st = h.server->listing_status();
            // A failed answer leaves only its error text to wait for, while a success must also
            // clear the error of the step before.
            return s.status == 200 ? st.note == note && st.error.empty() : st.error == "down";
          }));
          EXPECT_TRUE(co_await until(passed, 10s));
          // Read once the pass is over, so a removal caused by this answer has already happened.
          EXPECT_EQ(h.server->config()->password_hash.has_value(), s.password_after);
          if (s.bytes_after) {
            EXPECT_EQ(h.server->relay_bytes->load(), *s.bytes_after);
          }
        }

        // One black-box line per removal, and the removal saved.
        int removals = 0;
        for (const auto& line : lines_since(*h.server, box_from))
          if (line.find(R"(password.set {"on":false,"reason":"open_approved"})") != std::string::npos) ++removals;
        // The two removals belong to the first approval and to the change from pending back to
        // approved.
        EXPECT_EQ(removals, 2);
        auto st = h.server->listing_status();
        EXPECT_EQ(st.status, "withdrawn");
        EXPECT_FALSE(st.last_applied);
        EXPECT_GT(st.last_ok, 0u);
        stop.emit(asio::cancellation_type::terminal);
        // The signal and the harness live in this coroutine, so it must not finish while the task
        // can still use them.
        EXPECT_TRUE(co_await until([&] { return *ended; }));
      },
      120s);

  auto reqs = svc.requests();
  // Ten of the eleven steps make a request; the last one, after the withdrawal, makes none.
  ASSERT_EQ(reqs.size(), 10u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.find("sig_ok")->as_bool());
    EXPECT_TRUE(r.find("canonical")->as_bool());
    EXPECT_TRUE(r.find("envelope_ok")->as_bool());
  }
  // The apply carries the entry; empty languages and a zero limit stay out.
  auto apply = *reqs[0].find("payload");
  for (const char* gone : {"max", "server_lang", "relay_bytes"}) EXPECT_EQ(apply.find(gone), nullptr) << gone;
  EXPECT_EQ(apply.find("contact")->as_string(), "host@lan.party");
  EXPECT_EQ(apply.find("lang")->as_string(), "en");
  EXPECT_EQ(apply.find("mode")->as_string(), "open");
  EXPECT_EQ(apply.find("terms_version")->as_string(), "");
  EXPECT_EQ(apply.find("users")->as_u64(), 0u);
  EXPECT_EQ(apply.find("version")->as_string(), "1.6.0");
  EXPECT_TRUE(apply.find("terms")->as_bool());
  auto beat = *reqs[1].find("payload");
  // The second request is the heartbeat of the step that stored 5000, and it carries that counter
  // but no entry.
  EXPECT_EQ(beat.find("relay_bytes")->as_u64(), 5000u);
  EXPECT_EQ(beat.find("description"), nullptr);
  auto withdraw = *reqs.back().find("payload");
  EXPECT_EQ(withdraw.as_object().size(), 3u);  // action, key, time
}

}  // namespace
}  // namespace korvan::test
