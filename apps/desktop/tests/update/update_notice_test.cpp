// The notice at start and the watcher of a running mode, on a manual clock
// over a temporary update folder.
#include <gtest/gtest.h>

#include "korvan/desktop/update_notice.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::desktop {
namespace {

using namespace std::chrono_literals;

// No test here really waits: sleeping moves the manual clock, and what would be shown or logged is
// collected in vectors.
class UpdateNotice : public ::testing::Test {
 protected:
  void SetUp() override {
    seams_.clock = clock_;
    seams_.folder = folder_;
    // The order matters to on_sleep_: it sees the number of the current sleep and the time after
    // it, so a status it writes is dated at the moment of the next look.
    seams_.sleep = [this](std::chrono::seconds d) {
      ++sleeps_;
      clock_->advance(d);
      if (on_sleep_) on_sleep_();
    };
    seams_.show = [this](const std::string& text) { shown_.push_back(text); };
    seams_.log = [this](std::string_view line) { log_.emplace_back(line); };
    seams_.resume = false;
  }
  std::uint64_t now() const { return clock_->unix_seconds(); }
  // Writes a status that is `age_s` seconds old on the manual clock. The sum is done signed so
  // that a negative age works: -50 gives a time 50 seconds ahead.
  void status(update::RunState state, std::int64_t age_s) {
    update::Status s;
    s.state = state;
    s.at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) - age_s);
    ASSERT_TRUE(update::write_status(folder_, s));
  }

  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::filesystem::path folder_ = dir_.path() / "update";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  UpdateSeams seams_;
  int sleeps_ = 0;
  // Lets a test change the status file in the middle of a wait; left empty, sleeping only moves
  // the clock.
  std::function<void()> on_sleep_;
  std::vector<std::string> shown_, log_;
};

TEST_F(UpdateNotice, ShowsOnlyForAFreshInstallOrClose) {
  struct Case {
    update::RunState state;
    std::int64_t age_s;
    bool shown;
  };
  using S = update::RunState;
  // Only closing and installing count as busy, and only while younger than 900 seconds: 899 still
  // shows the notice, 900 no longer does. A time in the future counts as fresh.
  const Case cases[] = {
      {S::closing, 100, true},    {S::closing, 899, true},      {S::closing, 900, false}, {S::installing, 0, true},
      {S::installing, -50, true}, {S::downloading, 0, false},   {S::done, 0, false},      {S::none, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(update::state_text(c.state)) + " " + std::to_string(c.age_s));
    shown_.clear();
    log_.clear();
    status(c.state, c.age_s);
    EXPECT_EQ(update_notice("en", seams_), c.shown);
    EXPECT_EQ(shown_.size(), c.shown ? 1u : 0u);
    EXPECT_EQ(log_, c.shown ? std::vector<std::string>{"exit: update in progress, notice shown"}
                            : std::vector<std::string>{});
    // Without `resume` the answer comes at once, with no waiting.
    EXPECT_EQ(sleeps_, 0);
  }
}

TEST_F(UpdateNotice, NoStatusFileStartsTheMode) {
  EXPECT_FALSE(update_notice("en", seams_));
  EXPECT_TRUE(shown_.empty());
}

TEST_F(UpdateNotice, ABusyStatusBeforeNineteenSeventyCounts) {
  // Written before the clock is set back, so the status lies in the future of a clock that stands
  // one second before 1970. The notice must still appear.
  status(update::RunState::closing, 0);
  clock_->set_wall_ms(-1000);
  EXPECT_TRUE(update_notice("en", seams_));
}

TEST_F(UpdateNotice, ResumeWaitsForTheUpdateToFinish) {
  seams_.resume = true;
  status(update::RunState::installing, 0);
  on_sleep_ = [this] {
    // Five sleeps and "after 5 s" in the log together fix the step at one second. False then means
    // that the mode may start.
    if (sleeps_ == 5) status(update::RunState::done, 0);
  };
  EXPECT_FALSE(update_notice("en", seams_));
  EXPECT_EQ(log_, (std::vector<std::string>{"resume: update still busy, waiting", "resume: update finished after 5 s"}));
  EXPECT_TRUE(shown_.empty());
}

TEST_F(UpdateNotice, ResumeGivesUpAfterAMinute) {
  seams_.resume = true;
  status(update::RunState::closing, 0);
  EXPECT_TRUE(update_notice("en", seams_));
  // After 60 one-second sleeps the status is 60 seconds old, far below 900, so it's the limit on
  // waiting that ends this and not a stale status.
  EXPECT_EQ(sleeps_, 60);
  EXPECT_EQ(log_, (std::vector<std::string>{"resume: update still busy, waiting", "exit: update in progress, notice shown"}));
  EXPECT_EQ(shown_.size(), 1u);
}

TEST_F(UpdateNotice, TextsByLanguage) {
  status(update::RunState::installing, 0);
  struct Case {
    const char* language;
    const char* starts;
  };
  // The language is matched exactly: "pt-BR" gets the English text, not the Portuguese, as do "de"
  // and an empty setting.
  const Case cases[] = {
      {"pt", "O Korvan está a ser atualizado.\n\nDaqui a um minuto"},
      {"nl", "Korvan wordt bijgewerkt.\n\n"},
      {"fr", "Korvan est en cours de mise à jour.\n\n"},
      {"es", "Korvan se está actualizando.\n\n"},
      {"pt-BR", "Korvan is being updated.\n\nIn a minute Korvan opens again by itself, with the new version."},
      {"de", "Korvan is being updated.\n\n"},
      {"", "Korvan is being updated.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    shown_.clear();
    ASSERT_TRUE(update_notice(c.language, seams_));
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_TRUE(shown_[0].starts_with(c.starts)) << shown_[0];
  }
}

// The close is fresh, so only the absent updater.ok can explain why the watcher returns without a
// single sleep or post.
TEST_F(UpdateNotice, WatcherEndsAtOnceWithoutAnUpdater) {
  status(update::RunState::closing, 0);
  int posts = 0;
  update_watcher([&] { ++posts; }, seams_);
  EXPECT_EQ(posts, 0);
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(UpdateNotice, WatcherPostsOnceForAFreshClose) {
  // The folder must exist before updater.ok can be written into it, and that file before the
  // watcher starts.
  std::filesystem::create_directories(folder_);
  test::write(folder_ / "updater.ok", "");
  status(update::RunState::installing, 0);
  // Installing, a stale close and a missing file keep it polling.
  on_sleep_ = [this] {
    // Sleep 3 brings a close that is exactly too old, sleep 5 removes the file, and sleep 7 brings
    // one of 10 seconds, which is posted.
    if (sleeps_ == 3) status(update::RunState::closing, 900);
    if (sleeps_ == 5) std::filesystem::remove(folder_ / "status.json");
    if (sleeps_ == 7) status(update::RunState::closing, 10);
  };
  int posts = 0;
  update_watcher([&] { ++posts; }, seams_);
  EXPECT_EQ(posts, 1);
  // The watcher returns right after its post; further polling would raise this count.
  EXPECT_EQ(sleeps_, 7);
}

}  // namespace
}  // namespace korvan::desktop
