#pragma once
// The black box: a signed, hash-chained record of administrative events in
// blackbox.jsonl, the newest 5000 also in memory. Callers hold its lock.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvan/crypto/identity.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/server/records/blackbox.hpp"

namespace korvan::blackbox {
inline constexpr std::string_view kLabel = "korvan-blackbox-v0";
inline constexpr std::size_t kKeptInMemory = 5000;
crypto::Digest32 entry_hash(std::uint64_t n, std::uint64_t at_ms, std::string_view who, std::string_view action,
                            const json::Value& detail, std::string_view prev);
}  // namespace korvan::blackbox

namespace korvan::server {

struct VerifyResult {
  bool ok = true;
  std::uint64_t entries = 0;
  std::optional<std::uint64_t> broken_at;
  std::optional<std::string> reason;
  bool operator==(const VerifyResult&) const = default;
};

class BlackBox {
 public:
  // Never fails. A torn last line (no line end) is moved to blackbox.jsonl.bad
  // so that the next entry starts a line of its own.
  static BlackBox open(const identity::Identity& id, const std::optional<std::filesystem::path>& folder,
                       std::shared_ptr<Clock> clock = system_clock());

  void append(std::string who, std::string action, json::Value detail);
  std::vector<records::Entry> list(std::uint64_t after, std::size_t limit) const;
  VerifyResult verify() const;

  std::uint64_t next_n() const { return next_n_; }
  const std::string& last_hash() const { return last_hash_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  BlackBox(identity::Identity id, std::shared_ptr<Clock> clock) : identity_(std::move(id)), clock_(std::move(clock)) {}
  VerifyResult check_lines(const std::vector<std::string>& lines) const;

  std::deque<records::Entry> entries_;
  std::string last_hash_ = std::string(64, '0');
  std::optional<std::filesystem::path> path_;
  identity::Identity identity_;
  std::uint64_t next_n_ = 1;
  std::shared_ptr<Clock> clock_;
};

}  // namespace korvan::server
