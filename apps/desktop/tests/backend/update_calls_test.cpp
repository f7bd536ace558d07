// The main window's update calls on a temporary update folder, with a
// stand-in systemctl on PATH.
#include <sys/stat.h>

#include <cstdlib>

#include "fixture.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/update/folder.hpp"
#include "korvan/update/programs.hpp"

namespace korvan::backend::test {
namespace {

// The environment belongs to the whole process, so what a test changes here has to be undone in
// TearDown, or later tests in the same run would see a deleted folder and a PATH without the
// system's programs.
class UpdateCalls : public BackendFixture {
 protected:
  void SetUp() override {
    ::setenv("KORVAN_MACHINE_DIR", (dir_.path() / "machine").c_str(), 1);
    // Copied into a string before PATH is replaced; an unset PATH gives null, which a string
    // cannot be built from.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    fs::create_directories(bin_);
    korvan::test::write(bin_ / "systemctl", "#!/bin/sh\necho \"$@\" > \"${0%/*}/args\"\nexit 0\n");
    ::chmod((bin_ / "systemctl").c_str(), 0755);
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("KORVAN_MACHINE_DIR");
    ::unsetenv("KORVAN_UPDATE_HOST");
  }
  void install_updater() {
    fs::create_directories(update::update_dir());
    korvan::test::write(update::update_dir() / "updater.ok", "");
  }
  json::Value state() {
    // ASSERT_TRUE returns without a value and so cannot be used in this function; a failed call is
    // recorded and gives a default value instead.
    auto s = call(req::UpdateStatus{});
    EXPECT_TRUE(s);
    return s ? *s : json::Value();
  }

  fs::path bin_ = dir_.path() / "bin";
  std::string old_path_;
};

TEST_F(UpdateCalls, WithoutAnUpdaterNothingIsAskedOrMarked) {
  const auto now = call(req::UpdateNow{});
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().text(), update::kCannotUpdate);
  EXPECT_FALSE(fs::exists(update::update_dir() / "request.json"));
  EXPECT_FALSE(fs::exists(bin_ / "args"));

  // The call itself succeeds without an updater; it just leaves no mark, and the state below keeps
  // saying false.
  ASSERT_TRUE(call(req::InCall{true}));
  EXPECT_FALSE(fs::exists(update::update_dir() / "in-call.json"));
  const json::Value s = state();
  EXPECT_FALSE(s.find("installed")->as_bool());
  EXPECT_FALSE(s.find("in_call")->as_bool());
  EXPECT_EQ(s.find("current")->as_string(), update::kRunningVersion);
}

TEST_F(UpdateCalls, WithAnUpdater) {
  install_updater();
  const auto now = call(req::UpdateNow{});
  ASSERT_TRUE(now);
  EXPECT_EQ(json::to_string(*now), R"({"started":true})");
  // The closing newline comes from the script's `echo`.
  EXPECT_EQ(korvan::test::read(bin_ / "args"), "--no-ask-password --no-block start korvan-updater.service\n");
  EXPECT_TRUE(fs::exists(update::update_dir() / "request.json"));

  ASSERT_TRUE(call(req::InCall{true}));
  EXPECT_TRUE(state().find("in_call")->as_bool());
  ASSERT_TRUE(call(req::InCall{false}));
  EXPECT_FALSE(state().find("in_call")->as_bool());
  EXPECT_FALSE(fs::exists(update::update_dir() / "in-call.json"));
}

TEST_F(UpdateCalls, SettingsAreStoredAsGiven) {
  // All three pairs go through the same folder, so each must replace the one before. The first two
  // have unequal flags, which would show the two settings being swapped.
  for (const auto& [app, server] : {std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
    ASSERT_TRUE(call(req::UpdateSettings{app, server}));
    const json::Value s = state();
    const json::Value* settings = s.find("settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->find("auto_app")->as_bool(), app);
    EXPECT_EQ(settings->find("auto_server")->as_bool(), server);
  }
}

TEST_F(UpdateCalls, CheckUpdatePostsOneUpdateEvent) {
  ::setenv("KORVAN_UPDATE_HOST", ("localhost:" + std::to_string(korvan::test::free_port())).c_str(), 1);
  const auto a = call(req::CheckUpdate{});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_null());
  // The call's own answer is null; the result arrives as an event, possibly after the call has
  // returned, so the list is read once something is in it.
  ASSERT_TRUE(events_->wait([](const auto& events) { return !events.empty(); }));
  auto events = events_->take();
  ASSERT_EQ(events.size(), 1u);
  const auto* update = std::get_if<app::be::Update>(&events[0]);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->info.find("error")->as_string(), "offline");
  EXPECT_TRUE(update->info.find("latest")->is_null());
}

}  // namespace
}  // namespace korvan::backend::test
