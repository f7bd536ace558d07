#pragma once
// A real korvan-server in-process on loopback, client sessions on their own
// threads, and what each session told its front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "korvan/client/session.hpp"
#include "korvan/testing/loopback_server.hpp"

namespace korvan::test {

using namespace std::chrono_literals;
using namespace korvan::client;

// What one session told its front end, from the session's thread.
class Recorder {
 public:
  EventSink sink() {
    return [this](UiEvent e) {
      std::lock_guard lock(m_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(m_);
    std::vector<T> out;
    for (auto& e : events_)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
  // Until an event of type T satisfies `ok`.
  template <class T, class F>
  bool wait_until(F ok, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const UiEvent& e) {
        auto* x = std::get_if<T>(&e);
        return x && ok(*x);
      });
    });
  }
  template <class T>
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const UiEvent& e) {
               return std::holds_alternative<T>(e);
             })) >= n;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<UiEvent> events_;
};

inline SessionConfig config_for(const std::string& address, const std::filesystem::path& dir, std::string name) {
  SessionConfig c;
  c.address = address;
  c.data_dir = dir;
  c.name = std::move(name);
  c.with_audio = false;
  return c;
}

// Logs in, answering the trust question with yes when it comes.
inline bool log_in(SessionHandle& s, Recorder& r) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (!r.all<ev::LoggedIn>().empty()) return true;
    if (!r.all<ev::Ended>().empty()) return false;
    if (r.wait_for<ev::Trust>(1, 50ms) && r.all<ev::Trust>().size() == 1 && r.all<ev::LoggedIn>().empty()) {
      s.send(cmd::Trust{true});
      if (!r.wait_for<ev::LoggedIn>(1)) return false;
    }
  }
  return !r.all<ev::LoggedIn>().empty();
}

}  // namespace korvan::test
