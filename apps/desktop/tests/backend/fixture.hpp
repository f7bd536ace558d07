#pragma once
// A window backend in a temporary data folder with no window: page messages
// and backend events are collected, the events from any thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "korvan/app/backend.hpp"
#include "korvan/backend/execute.hpp"
#include "korvan/desktop/log.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::backend::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The log of the whole test process, set once.
inline const fs::path& log_file() {
  static korvan::test::TempDir dir;
  static const fs::path file = dir.path() / "app.log";
  static const bool set = desktop::set_log_path(file);
  (void)set;
  return file;
}

// Backend events as the window's loop would receive them; shared with the
// threads that post them, which may outlive a test.
class Events : public std::enable_shared_from_this<Events> {
 public:
  app::EventSink sink() {
    return [self = shared_from_this()](app::BackendEvent e) {
      std::lock_guard lock(self->m_);
      self->events_.push_back(std::move(e));
      self->cv_.notify_all();
    };
  }
  // Waits until `pred` holds for the events so far.
  template <class F>
  bool wait(F pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  std::deque<app::BackendEvent> take() {
    std::lock_guard lock(m_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<app::BackendEvent> events_;
};

class BackendFixture : public ::testing::Test {
 protected:
  BackendFixture() {
    (void)log_file();
    b_.emplace(dir_.path() / "client", dir_.path() / "server",
               [this](std::string_view m) { sent_.emplace_back(m); }, events_->sink());
    b_->documents = dir_.path() / "Documents";
  }
  // No session may outlive the test: it writes into the test's folder.
  ~BackendFixture() override {
    b_->shutdown();
    EXPECT_TRUE(client::wait_for_sessions(20s));
  }

  Answer call(Request r) { return execute(*b_, r); }

  korvan::test::TempDir dir_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::vector<std::string> sent_;
  std::optional<app::Backend> b_;
};

}  // namespace korvan::backend::test
