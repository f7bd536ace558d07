#pragma once
// The end-to-end group record the server keeps per channel and per whisper
// target as the groups' delivery service: it cannot read the groups, only
// order their commits and hand out the latest group info, which describes
// the tree the members hold.
#include <cstdint>
#include <optional>
#include <set>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/crypto/mls/delivery.hpp"

namespace korvan::server {

class GroupState {
 public:
  bool exists() const { return exists_; }
  std::uint64_t epoch() const { return tree_.epoch; }
  // The group and its members' tree in the current epoch: from the upload
  // that created it, then from each accepted commit.
  const mls::EpochTree& tree() const { return tree_; }
  const std::optional<Bytes>& group_info() const { return group_info_; }
  const std::set<std::uint32_t>& waiting() const { return waiting_; }

  // True when refused; exactly one commit per epoch is accepted, the one
  // that leads from the current epoch to `next`.
  bool accept_commit(const mls::EpochTree& next);
  // Why an upload is refused: the group is not in the state it assumes (no
  // group yet, one already, another epoch), or it describes another tree.
  enum class Refusal { state, tree };
  // `described`: the epoch the group info describes. On acceptance the
  // sessions that waited for group info; they wait no longer.
  expected<std::set<std::uint32_t>, Refusal> upload(const mls::EpochTree& described, const Bytes& info, bool create);
  void wait(std::uint32_t session) { waiting_.insert(session); }
  void forget_waiter(std::uint32_t session) { waiting_.erase(session); }
  void reset() { *this = GroupState{}; }

 private:
  bool exists_ = false;
  mls::EpochTree tree_;
  std::optional<Bytes> group_info_;  // for the current epoch only
  std::set<std::uint32_t> waiting_;
};

}  // namespace korvan::server
