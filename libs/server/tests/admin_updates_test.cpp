// The update commands against a server with people logged in, its update
// folder in a machine folder of the test's own and a stand-in systemctl
// first on PATH; the feed host is a closed port on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "admin_fixture.hpp"
#include "korvan/server/core/version.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/update/programs.hpp"

namespace korvan::test {
namespace {

namespace fs = std::filesystem;

// Steers the update code through environment variables, so SetUp sets them before a test builds
// its Harness and TearDown puts them back before the temporary folders go. Inside run_loop a test
// sends JSON commands through run and compares three traces: the answer, the files under folder_,
// and the lines added to the server's box since a remembered size.
class AdminUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVAN_MACHINE_DIR", machine_.path().c_str(), 1);
    // getenv gives null when PATH is unset, and a std::string must not be built from null; path_
    // then stays empty.
    if (const char* p = std::getenv("PATH")) path_ = p;
    ::setenv("PATH", (bin_.path().string() + ":" + path_).c_str(), 1);
    const std::string closed = "localhost:" + std::to_string(free_port());
    ::setenv("KORVAN_UPDATE_HOST", closed.c_str(), 1);
    const fs::path tool = bin_.path() / "systemctl";
    // Each start appends one line, so the length of "ran" counts the calls; exit 0 tells the
    // caller that the start succeeded.
    write(tool, "#!/bin/sh\necho ran >> '" + (bin_.path() / "ran").string() + "'\nexit 0\n");
    ::chmod(tool.c_str(), 0755);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("KORVAN_MACHINE_DIR");
    ::unsetenv("KORVAN_UPDATE_HOST");
  }
  // Before this file exists update.now is refused, and afterwards it is accepted.
  void install() {
    fs::create_directories(folder_);
    write(folder_ / update::file::installed, "1750000000");
  }
  // Two people and the AI participant, kept by the caller's coroutine: their
  // links must go before the loop does.
  asio::awaitable<std::vector<Client>> fill(Harness& h) {
    const auto fa = fields("Ann"), fb = fields("Bob", "10.0.0.2"), fk = fields("K-AI", "10.0.0.3");
    std::vector<Client> out;
    out.push_back(co_await h.connect(fa));
    out.push_back(co_await h.connect(fb));
    Client bot;
    // The key goes in before the login. Three clients are then connected, yet the commands count 2
    // people.
    h.server->bot_keys.with([&](std::set<Bytes>& keys) { keys.insert(bot.key()); });
    out.push_back(co_await h.login(bot, fk));
    co_return out;
  }

  // Must stay above folder_, whose initializer reads machine_; members are built in the order they
  // are declared.
  TempDir machine_, bin_;
  // Only a path at first: nothing creates the folder until install() or a test does, and the
  // status test relies on that.
  fs::path folder_ = machine_.path() / "update";
  std::string path_;
};

// Turns an error into null, so that a failed command ends at the caller's is_object check and no
// missing value is read.
json::Value data_of(const admin::Result& r) { return r ? *r : json::Value(nullptr); }

TEST_F(AdminUpdates, NowAsksTheUpdaterAndRecordsIt) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    // Declared after h, so the clients are destroyed before the Harness; they must stay connected
    // for the count of 2.
    auto people = co_await fill(h);
    for (auto& p : people) CO_ASSERT_TRUE(p.session != 0);
    // Taken after the logins, so that only lines from the commands are compared.
    auto from = box_size(*h.server);

    // Refused without an updater, and no request is left for one.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"update.now"})")),
              R"({"error":"refused","message":"this installation cannot update by itself; install the new version )"
              R"(once with the Debian package","ok":false})");
    EXPECT_FALSE(fs::exists(folder_ / update::file::request));
    EXPECT_FALSE(fs::exists(bin_.path() / "ran"));
    EXPECT_EQ(box_size(*h.server), from);

    install();
    // The version in the recorded lines below comes from this status; the command names none.
    update::Status s;
    s.state = update::RunState::available;
    s.version = "1.7.0";
    CO_ASSERT_TRUE(update::write_status(folder_, s).has_value());
    // Leaving force out means true; only an explicit false reaches the request as false.
    struct Case {
      const char* command;
      bool force;
    } cases[] = {{R"({"cmd":"update.now"})", true}, {R"({"cmd":"update.now","force":false})", false}};
    for (const auto& c : cases) {
      EXPECT_EQ(answer(run(*h.server, c.command)), R"({"data":{"people":2,"started":true},"ok":true})") << c.command;
      // Read inside the loop, because the next command leaves its request in the same folder.
      auto req = update::read_request(folder_);
      CO_ASSERT_TRUE(req.has_value());
      EXPECT_EQ(req->force, c.force) << c.command;
    }
    // Counted from before the refused command, so exactly two lines also shows that the refusal
    // added none.
    EXPECT_EQ(lines_since(*h.server, from),
              (std::vector<std::string>{R"(admin update.now {"force":true,"people":2,"version":"1.7.0"})",
                                        R"(admin update.now {"force":false,"people":2,"version":"1.7.0"})"}));
    EXPECT_EQ(read(bin_.path() / "ran"), "ran\nran\n");
  });
}

// The cases build on each other through the settings file, so their order matters. From false/true
// (app/server), the first changes nothing, the second turns the server off, giving false/false,
// and the third turns the app on. Its null for auto_server counts as left out, giving true/false.
TEST_F(AdminUpdates, SettingsKeepWhatIsLeftOut) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto from = box_size(*h.server);
    fs::create_directories(folder_);
    write(folder_ / update::file::settings, R"({"auto_app": false, "auto_server": true})");
    struct Case {
      const char* command;
      const char* data;
    } cases[] = {
        {R"({"cmd":"update.settings"})", R"({"auto_app":false,"auto_server":true})"},
        {R"({"cmd":"update.settings","auto_server":false})", R"({"auto_app":false,"auto_server":false})"},
        {R"({"cmd":"update.settings","auto_app":true,"auto_server":null})", R"({"auto_app":true,"auto_server":false})"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(answer(run(*h.server, c.command)), std::string(R"({"data":)") + c.data + R"(,"ok":true})")
          << c.command;
      // Parsed and compacted again, so that spacing in the file, such as that of the text written
      // above, makes no difference.
      EXPECT_EQ(json::compact(*json::parse(read(folder_ / update::file::settings))), c.data) << c.command;
    }
    // The first command changes nothing and is recorded all the same.
    EXPECT_EQ(lines_since(*h.server, from),
              (std::vector<std::string>{R"(admin update.settings {"auto_app":false,"auto_server":true})",
                                        R"(admin update.settings {"auto_app":false,"auto_server":false})",
                                        R"(admin update.settings {"auto_app":true,"auto_server":false})"}));

    // A folder that cannot be written fails and records nothing.
    fs::remove_all(folder_);
    // A plain file at this path stops anything from being created beneath it, even for root, whom
    // permission bits would not stop.
    write(folder_, "a file where the folder goes");
    auto blocked = run(*h.server, R"({"cmd":"update.settings","auto_app":true})");
    CO_ASSERT_TRUE(!blocked.has_value());
    EXPECT_EQ(blocked.error().code_text(), "failed");
    // The three lines are those of the cases above.
    EXPECT_EQ(box_size(*h.server), from + 3);
    co_return;
  });
}

TEST_F(AdminUpdates, StatusAndCheckCountPeopleAndRecordNothing) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto people = co_await fill(h);
    auto from = box_size(*h.server);
    auto state = data_of(run(*h.server, R"({"cmd":"update.status"})"));
    CO_ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state.find("people")->as_u64(), 2u);
    EXPECT_EQ(state.find("current")->as_string(), server::kVersion);
    EXPECT_FALSE(state.find("installed")->as_bool());
    // With no earlier check the age is null, not a number that would read as a recent check.
    EXPECT_TRUE(state.find("last_check_ago_s")->is_null());

    // The feed out of reach is still an answer.
    auto check = data_of(run(*h.server, R"({"cmd":"update.check"})"));
    CO_ASSERT_TRUE(check.is_object());
    // The error sits inside the data of a successful answer; a failed command would have become
    // null in data_of.
    EXPECT_EQ(check.find("error")->as_string(), "offline");
    EXPECT_EQ(check.find("people")->as_u64(), 2u);
    EXPECT_EQ(check.find("current")->as_string(), server::kVersion);
    EXPECT_EQ(box_size(*h.server), from);
    EXPECT_FALSE(fs::exists(folder_)) << "reading creates nothing";
  });
}

}  // namespace
}  // namespace korvan::test
