#pragma once
// The end-to-end group record the server keeps per channel and per whisper
// target as the groups' delivery service: it cannot read the groups, only
// order their commits and hand out the latest group info.
#include <cstdint>
#include <optional>
#include <set>

#include "korvan/base/bytes.hpp"

namespace korvan::server {

class GroupState {
 public:
  bool exists() const { return exists_; }
  std::uint64_t epoch() const { return epoch_; }
  const std::optional<Bytes>& group_info() const { return group_info_; }
  const std::set<std::uint32_t>& waiting() const { return waiting_; }

  // True when refused; exactly one commit per epoch is accepted.
  bool accept_commit(std::uint64_t epoch);
  // On acceptance the sessions that waited for group info; they wait no longer.
  std::optional<std::set<std::uint32_t>> upload(std::uint64_t epoch, const Bytes& info, bool create);
  void wait(std::uint32_t session) { waiting_.insert(session); }
  void forget_waiter(std::uint32_t session) { waiting_.erase(session); }
  void reset() { *this = GroupState{}; }

 private:
  bool exists_ = false;
  std::uint64_t epoch_ = 0;
  std::optional<Bytes> group_info_;  // for the current epoch only
  std::set<std::uint32_t> waiting_;
};

}  // namespace korvan::server
