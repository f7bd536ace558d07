// `update` over fakes of the updater's three operations, and its remote form
// over a fake target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "cli/parse.hpp"
#include "fake_target.hpp"
#include "korvan/server/core/version.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "update.hpp"

namespace {

using namespace korvan;
using json::Value;

// Records every call; answers as told.
struct FakeOps : main::UpdateOps {
  // One line for each operation, in order, with the arguments as text, so a test compares both the
  // calls and their sequence.
  std::vector<std::string> calls;
  // Has no "status" member, which is why the tests over this state see "Last step: nothing yet".
  // set_update_settings does not touch it; the switches it changes are in `stored`.
  Value state = *json::parse(R"({"current":"1.6.0","installed":true,"settings":{"auto_app":true,"auto_server":false}})");
  main::UpdateSettings stored{true, false};
  // True for an update that has started, false for one that is requested and starts later, an
  // error for a refusal.
  expected<bool, std::string> started = true;
  // When set, set_update_settings still records its call, then fails before it changes `stored`.
  std::optional<std::string> settings_failure;

  expected<Value, std::string> read_update_state(std::string_view version) override {
    calls.push_back("state " + std::string(version));
    return state;
  }
  // Returns both switches after the change, since the printed line names both. From the initial
  // {true, false}, "keep" and "on" leave the app on and turn the server on.
  expected<main::UpdateSettings, std::string> set_update_settings(main::Choice app, main::Choice server) override {
    auto name = [](main::Choice c) { return c == main::Choice::on ? "on" : c == main::Choice::off ? "off" : "keep"; };
    calls.push_back(std::string("settings ") + name(app) + " " + name(server));
    if (settings_failure) return unexpected(*settings_failure);
    if (app != main::Choice::keep) stored.auto_app = app == main::Choice::on;
    if (server != main::Choice::keep) stored.auto_server = server == main::Choice::on;
    return stored;
  }
  expected<bool, std::string> request_update(bool force) override {
    calls.push_back(std::string("request ") + (force ? "forced" : "not forced"));
    return started;
  }
};

// When the parser answers with an Exit, its text is added as a failure and std::get then throws,
// so no test goes on without arguments.
cli::Args parsed(std::vector<std::string> words) {
  auto p = cli::parse(words, std::nullopt);
  if (auto* exit = std::get_if<cli::Exit>(&p)) ADD_FAILURE() << exit->err;
  return std::get<cli::Args>(p);
}

// `out` is filled on failure too, so a test can check what was printed before the run ended.
struct Ran {
  expected<void, std::string> result;
  std::string out;
};

// `args` stays alive through the call because the command is passed by reference out of it.
Ran run_here(main::UpdateOps& ops, std::vector<std::string> words) {
  auto args = parsed(std::move(words));
  std::ostringstream out;
  auto r = main::run_update(*args.command, args.json, ops, out);
  return {r, out.str()};
}

// Each member falls back by itself. A number for "current" shows "?", and the texts "true" and
// "on" do not count as the boolean true. In the last case that leaves the app on, from a real
// true, beside a server that is off. The text ends without a newline; the run adds it.
TEST(UpdateStatusText, ReadsEachMemberWithItsFallback) {
  struct Case {
    const char* state;
    const char* text;
  };
  const Case cases[] = {
      {"{}", "Version here: ?\nUpdate task: not installed (install the Debian package once)\nLast step: nothing yet\n"
             "Automatic: app off, server off"},
      {"[]", "Version here: ?\nUpdate task: not installed (install the Debian package once)\nLast step: nothing yet\n"
             "Automatic: app off, server off"},
      {R"({"current":"1.6.0","installed":true,"settings":{"auto_app":false,"auto_server":false},"status":{"state":""}})",
       "Version here: 1.6.0\nUpdate task: installed\nLast step: nothing yet\nAutomatic: app off, server off"},
      {R"({"current":7,"installed":"true","settings":{"auto_app":true,"auto_server":"on"}})",
       "Version here: ?\nUpdate task: not installed (install the Debian package once)\nLast step: nothing yet\n"
       "Automatic: app on, server off"},
  };
  for (const auto& c : cases) EXPECT_EQ(main::update_status_text(*json::parse(c.state)), c.text) << c.state;
}

// The percentage is cut, not rounded: 2 of 3 is 66.67 and shows 66%. A missing or zero total and a
// negative `done` give 0%. Other states show their name with spaces for underscores, followed by
// the version if there is one, and a state that is not a text counts as no step.
TEST(UpdateStatusText, TheLastStep) {
  struct Case {
    const char* status;
    const char* step;
  };
  const Case cases[] = {
      {R"({"state":"downloading","version":"1.7.0","done":5242880,"total":10485760})", "downloading 1.7.0: 50%"},
      {R"({"state":"downloading","version":"1.7.0","done":5242880,"total":0})", "downloading 1.7.0: 0%"},
      {R"({"state":"downloading","version":"1.7.0","done":5242880})", "downloading 1.7.0: 0%"},
      {R"({"state":"downloading","done":-5,"total":10})", "downloading : 0%"},
      {R"({"state":"downloading","version":"2","done":2,"total":3})", "downloading 2: 66%"},
      // done × 100 past 2^64 still divides right.
      {R"({"state":"downloading","version":"2","done":18446744073709551615,"total":18446744073709551615})",
       "downloading 2: 100%"},
      {R"({"state":"up_to_date","version":""})", "up to date"},
      {R"({"state":"bad_signature","version":"1.7.0"})", "bad signature 1.7.0"},
      {R"({"state":"available","version":"1.7.0","detail":"x"})", "available 1.7.0"},
      {R"({"state":3,"version":"1.7.0"})", "nothing yet"},
  };
  for (const auto& c : cases) {
    // The case is wrapped as the "status" member alone; the other members take their fallbacks and
    // are cut away below.
    auto state = *json::parse(std::string(R"({"status":)") + c.status + "}");
    auto text = main::update_status_text(state);
    // 11 is the length of "Last step: ", so `line` starts at the step itself and the next newline
    // ends it.
    auto line = text.substr(text.find("Last step: ") + 11);
    EXPECT_EQ(line.substr(0, line.find('\n')), c.step) << c.status;
  }
}

TEST(UpdateOnThisPc, PlainShowsTheStatusText) {
  FakeOps ops;
  auto r = run_here(ops, {"update"});
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.out, "Version here: 1.6.0\nUpdate task: installed\nLast step: nothing yet\nAutomatic: app on, server off\n");
  // This version is the one the run passes in, while the one in the printed text comes from the
  // fake's state. Comparing the whole list also shows that a plain run changes no setting and
  // requests nothing.
  EXPECT_EQ(ops.calls, std::vector<std::string>{"state 1.6.0"});
}

// With an option given, the status text is left out and the state is not even read, unless --json
// asks for it. --auto means the server's switch and --auto-app the app's. Settings come before the
// request, and --now is passed on as forced here, unlike in the remote form.
TEST(UpdateOnThisPc, OptionsPrintOnlyTheirLines) {
  struct Case {
    std::vector<std::string> words;
    expected<bool, std::string> started;
    std::vector<std::string> calls;
    std::string out;
  };
  const std::string requested = "Update requested; it starts within 5 minutes.\n";
  const std::string started = "Update started. People on the server get a message first.\n";
  // `started` matters just for the cases with --now, where it picks between the two sentences. For
  // "--auto-app off" the stored {true, false} becomes {false, false}, hence "app off, server off".
  const Case cases[] = {
      {{"update", "--auto", "on"}, true, {"settings keep on"}, "Automatic updates: app on, server on.\n"},
      {{"update", "--auto-app", "off"}, true, {"settings off keep"}, "Automatic updates: app off, server off.\n"},
      {{"update", "--auto", "on", "--now"}, true, {"settings keep on", "request forced"},
       "Automatic updates: app on, server on.\n" + started},
      {{"update", "--now"}, false, {"request forced"}, requested},
      {{"update", "--now", "--json"}, true, {"request forced", "state 1.6.0"},
       started + "{\n  \"current\": \"1.6.0\",\n  \"installed\": true,\n  \"settings\": {\n    \"auto_app\": true,\n"
                 "    \"auto_server\": false\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, since a settings call changes `stored` and would leak into the
    // next one.
    FakeOps ops;
    ops.started = c.started;
    auto r = run_here(ops, c.words);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.out, c.out) << c.words.back();
    EXPECT_EQ(ops.calls, c.calls) << c.words.back();
  }
}

// The parser takes only "on" and "off"; a text that reaches the subcommand
// otherwise is on only when it is exactly "on".
TEST(UpdateOnThisPc, OnlyTheExactTextOnIsOn) {
  EXPECT_TRUE(main::is_on("on"));
  for (auto t : {"On", "off", "yes", "", " on"}) EXPECT_FALSE(main::is_on(t)) << t;
  auto args = parsed({"update"});
  // The slot is filled by hand after parsing a plain "update", because the parser would not let
  // "On" through.
  auto& slot = args.command->slot("auto");
  slot.given = true;
  slot.text = "On";
  FakeOps ops;
  // Starts with the server on, so that reading "On" as off shows as a change in the printed line.
  ops.stored = {false, true};
  std::ostringstream out;
  ASSERT_TRUE(main::run_update(*args.command, false, ops, out));
  EXPECT_EQ(ops.calls, std::vector<std::string>{"settings keep off"});
  EXPECT_EQ(out.str(), "Automatic updates: app off, server off.\n");
}

// The two blocks fix the order of the steps: a refused request comes after the settings were
// changed and printed, while a failed settings change ends the run before any request.
TEST(UpdateOnThisPc, FailuresEndTheRunWithTheirText) {
  const std::string msi = "this installation cannot update by itself; install the new version once with the Debian package";
  {
    FakeOps ops;
    ops.started = unexpected(msi);
    auto r = run_here(ops, {"update", "--auto", "off", "--now"});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), msi);
    // The settings change stays made.
    EXPECT_EQ(r.out, "Automatic updates: app on, server off.\n");
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"settings keep off", "request forced"}));
  }
  {
    FakeOps ops;
    ops.settings_failure = "settings.json: Permission denied";
    auto r = run_here(ops, {"update", "--auto", "off", "--now"});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), "settings.json: Permission denied");
    // The failure travels in the result alone; printing it is left to the caller.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ops.calls, std::vector<std::string>{"settings keep off"});
  }
}

// The real operations on a machine folder of the test's own, where no
// updater was installed: the switches are written, the request refused.
TEST(UpdateOnThisPc, TheMachineFolderWithoutAnUpdater) {
  test::TempDir machine;
  ::setenv("KORVAN_MACHINE_DIR", machine.path().c_str(), 1);
  auto ops = main::machine_updater();
  auto r = run_here(*ops, {"update", "--auto-app", "off", "--now"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "this installation cannot update by itself; install the new version once with the Debian package");
  // No switch was stored in this folder before, so "server on" is the default showing through,
  // while "app off" is the change just made.
  EXPECT_EQ(r.out, "Automatic updates: app off, server on.\n");
  // A refused request must leave no file behind, or it would still be waiting there when an
  // updater is installed later.
  EXPECT_FALSE(std::filesystem::exists(machine.path() / "update" / "request.json"));
  // The second run goes through the reading side and must show the switches as the first one left
  // them.
  auto shown = run_here(*ops, {"update"});
  ASSERT_TRUE(shown.result) << shown.result.error();
  EXPECT_EQ(shown.out, "Version here: " + std::string(server::kVersion) +
                           "\nUpdate task: not installed (install the Debian package once)\nLast step: nothing yet\n"
                           "Automatic: app off, server on\n");
  ::unsetenv("KORVAN_MACHINE_DIR");
}

using test::FakeTarget;

// The host name is there for the messages, and its capitals let the tests see that it is printed
// unchanged.
Ran run_remote(FakeTarget& fake, std::vector<std::string> words) {
  auto args = parsed(std::move(words));
  std::ostringstream out;
  auto r = main::run_update_remote(*args.command, args.json, fake.target(), "Host.Example", out);
  return {r, out.str()};
}

// One run sends one command. --now takes precedence, so in the second case the switches given
// beside it are not sent, where the local form would do both. For settings, a switch that was not
// named goes out as null, which keeps it apart from false.
TEST(UpdateRemote, EachFormSendsItsCommand) {
  struct Case {
    std::vector<std::string> words;
    std::string sent;
    std::string out;
  };
  const Case cases[] = {
      // Not forced: an absent "force" would read as forced on the server.
      {{"update", "--now"}, R"({"cmd":"update.now","force":false})",
       "Update requested on Host.Example; the server's update task starts within 5 minutes.\n"},
      {{"update", "--now", "--auto", "on", "--auto-app", "off"}, R"({"cmd":"update.now","force":false})",
       "Update requested on Host.Example; the server's update task starts within 5 minutes.\n"},
      {{"update", "--auto-app", "off"}, R"({"auto_app":false,"auto_server":null,"cmd":"update.settings"})", "Done.\n"},
      {{"update", "--auto", "on"}, R"({"auto_app":null,"auto_server":true,"cmd":"update.settings"})", "Done.\n"},
      {{"update"}, R"({"cmd":"update.status"})",
       "Version here: 1.5.0\nUpdate task: installed\nLast step: up to date\nAutomatic: app off, server on\n"},
  };
  for (const auto& c : cases) {
    FakeTarget fake;
    // Set for every case but used by the plain "update" alone. The reply's "people" does not
    // appear in the text, which is built from the same members as the local status.
    fake.answers["update.status"] =
        R"({"ok":true,"data":{"current":"1.5.0","installed":true,"people":3,"status":{"state":"up_to_date"},
            "settings":{"auto_app":false,"auto_server":true}}})";
    auto r = run_remote(fake, c.words);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(fake.sent, std::vector<std::string>{c.sent});
    EXPECT_EQ(r.out, c.out);
  }
}

// With --json the whole reply is printed, "ok" included, with its keys sorted: "people" comes
// before "started" although the reply has them the other way round. A refusal is printed as well,
// and the run still fails with the reply's message.
TEST(UpdateRemote, JsonAndRefusals) {
  FakeTarget fake;
  fake.answers["update.now"] = R"({"ok":true,"data":{"started":false,"people":0}})";
  auto r = run_remote(fake, {"update", "--now", "--json"});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"people\": 0,\n    \"started\": false\n  },\n  \"ok\": true\n}\n");

  fake.answers["update.now"] =
      R"({"ok":false,"error":"refused","message":"this installation cannot update by itself; install the new version once with the Debian package"})";
  r = run_remote(fake, {"update", "--now", "--json"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "this installation cannot update by itself; install the new version once with the Debian package");
  // rfind with position 0 tests for a prefix. "error" comes first because the keys are sorted and
  // this reply has no "data".
  EXPECT_EQ(r.out.rfind("{\n  \"error\": \"refused\",", 0), 0u) << r.out;
  // Success needs the boolean true, so the text "yes" is a refusal. With neither message nor error
  // in the reply, the failure text falls back to "refused".
  fake.answers["update.now"] = R"({"ok":"yes"})";
  r = run_remote(fake, {"update", "--now"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "refused");
  EXPECT_EQ(r.out, "");

  // Here no reply arrives at all, and the target's own failure text comes through unchanged.
  fake.failure = "connection closed";
  r = run_remote(fake, {"update"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "connection closed");
}

}  // namespace
