#pragma once
// What the public listing and the relay last found, as the server keeps them
// for the status answer, the relay task and the login: each record behind a
// lock of its own, changed only through its operations.
#include <cstdint>
#include <optional>
#include <string>

#include "korvan/base/json.hpp"
#include "korvan/base/json_read.hpp"
#include "korvan/server/core/ranked_mutex.hpp"

namespace korvan::server {

namespace rank {
// "status" reads both records under the State lock; neither takes another lock.
inline constexpr LockRank listing_status{"listing status", 70, false};
inline constexpr LockRank relay_status{"relay status", 70, false};
}  // namespace rank

// The members of a list answer that are kept; missing or mistyped ones read
// as the empty text, false or 0.
struct ListAnswer {
  std::string status;
  std::string note;
  bool contact_confirmed = false;
  bool change_pending = false;
  std::string terms_current;
  std::uint64_t terms_deadline = 0;
  bool terms_expired = false;

  static ListAnswer from_json(const json::Value& v);
  bool operator==(const ListAnswer&) const = default;
};

struct ListingStatus {
  std::string status;
  std::string note;
  bool contact_confirmed = false;
  bool change_pending = false;
  std::string terms_current;
  std::uint64_t terms_deadline = 0;
  bool terms_expired = false;
  std::string error;
  std::uint64_t last_ok = 0;
  // The content of the last accepted apply; not shown.
  std::optional<std::string> last_applied;

  // The "status" object of the status answer's "listing", keys sorted.
  json::Value to_json() const;
  bool operator==(const ListingStatus&) const = default;
};

enum class ListAction { apply, heartbeat, withdraw };
std::string_view action_word(ListAction a);

class ListingRecord {
 public:
  ListingStatus read() const;
  std::string status() const;
  std::optional<std::string> last_applied() const;
  // A failed request: only the error changes, so a failed apply or withdraw goes out again.
  void failed(std::string error);
  // An answered request; `content` is what an apply sent.
  void answered(ListAction action, const ListAnswer& answer, const std::string& content, std::uint64_t now_s);

 private:
  mutable RankedMutex mutex_{rank::listing_status};
  ListingStatus s_;
};

struct RelayStatus {
  bool active = false;
  std::string address;
  bool reported = false;
  std::string error;
  std::uint64_t peers = 0;
  std::uint64_t renew_at = 0;  // Unix seconds; 0: none

  // The "status" object of the status answer's "relay", keys sorted.
  json::Value to_json() const;
  bool operator==(const RelayStatus&) const = default;
};

class RelayRecord {
 public:
  RelayStatus read() const;
  void set_active();
  // A new relay's address was reported.
  void installed(std::string address, std::uint64_t renew_at);
  void renewed(std::uint64_t renew_at);
  void set_error(std::string error);
  // The error path: with `lost` (no usable current relay) the address goes too.
  void unavailable(std::string error, bool lost);
  void set_peers(std::uint64_t n);
  // Not eligible: everything back to its start.
  void reset();

 private:
  mutable RankedMutex mutex_{rank::relay_status};
  RelayStatus s_;
};

}  // namespace korvan::server

KORVAN_RECORD(korvan::server::ListingStatus)
KORVAN_RECORD(korvan::server::RelayStatus)
