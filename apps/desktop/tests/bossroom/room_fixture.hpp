#pragma once
// A Room whose sender records what the pages would be sent, in order, and
// waits for replies by id; no window is needed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "korvan/base/json.hpp"
#include "korvan/bossroom/requests.hpp"

namespace korvan::test {

using bossroom::BossRoomEvent;
using bossroom::Sender;

class RecordedRoom {
 public:
  Sender sender() {
    return [this](BossRoomEvent e) -> expected<void, desktop::Error> {
      std::lock_guard lock(m_);
      events_.push_back(std::move(e));
      cv_.notify_all();
      return {};
    };
  }
  // The replies delivered so far, parsed, with their windows.
  std::vector<std::pair<int, json::Value>> replies() {
    std::lock_guard lock(m_);
    std::vector<std::pair<int, json::Value>> out;
    for (auto& e : events_)
      if (auto* d = std::get_if<bossroom::ev::Deliver>(&e)) out.emplace_back(d->window, *json::parse(d->json));
    return out;
  }
  std::vector<BossRoomEvent> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // The reply with this id, once it came.
  std::optional<json::Value> wait_reply(const json::Value& id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(m_);
    std::optional<json::Value> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& e : events_)
        if (auto* d = std::get_if<bossroom::ev::Deliver>(&e)) {
          auto v = json::parse(d->json);
          if (v && v->find("id") && *v->find("id") == id) {
            found = *v;
            return true;
          }
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<BossRoomEvent> events_;
};

}  // namespace korvan::test
