#pragma once
// The parts of handling one request: what the sender was when it arrived,
// and the branches, each run under the State lock. A branch that must go on
// without the lock (moderation, password checks) gives back what to run next.
#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common.hpp"

namespace korvan::session {

struct Sender {
  std::uint32_t id = 0;
  std::uint32_t request = 0;
  std::uint32_t channel = 0;
  std::uint32_t rank = 0;
  bool waiting = false;
  std::vector<std::uint32_t> custom_roles;
  std::uint64_t rights = 0;
  bool has(proto::Right r) const { return session::has(rights, r); }
};

using After = std::function<void()>;

// The checks of a Join and the move; `check_switch` is false for a Move of
// oneself, which its own right allows.
After join(const std::shared_ptr<Server>& server, const asio::any_io_executor& ex, State& s, const Sender& sender,
           const proto::Join& j, bool check_switch);
// The moderation bodies; false when the body is none of them.
bool moderate(Server& server, State& s, const Sender& sender, const proto::Body& body, After& after);
// The group delivery bodies (Mls, GroupInfoUpload, GroupInfoRequest); false when none of them.
bool deliver(Server& server, State& s, const Sender& sender, const proto::Body& body);

}  // namespace korvan::session
