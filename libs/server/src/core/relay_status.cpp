/*
 * Holds the latest known state of the server's listing and of its relay, for threads to update and
 * read. Each record guards one status struct with its own mutex: the update methods change the
 * fields one event affects, and read() returns a copy, so a reader sees fields that belong
 * together. Answers arrive as JSON through ListAnswer::from_json, and the statuses go out as JSON
 * through the field tables here.
 */
#include "korvan/server/core/relay_status.hpp"

#include <mutex>

namespace korvan::server {
namespace {

// These three readers are lenient: a value that is no object, a missing key or a wrong type gives
// an empty string, false or 0 instead of an error.
std::string text_of(const json::Value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}
bool flag_of(const json::Value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_bool() && m->as_bool();
}
std::uint64_t count_of(const json::Value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  // Only the unsigned kind counts, so a number sent as a string reads as 0.
  return m && m->kind() == json::Value::Kind::u64 ? m->as_u64() : 0;
}

}  // namespace
}  // namespace korvan::server

namespace korvan::json {
using server::ListingStatus;
using server::RelayStatus;

// The content of the last apply is kept, not shown.
const Record<ListingStatus>& record_of<ListingStatus>::get() {
  static const Field<ListingStatus> fields[] = {
      field<&ListingStatus::status>("status", Need::required),
      field<&ListingStatus::note>("note", Need::required),
      field<&ListingStatus::contact_confirmed>("contact_confirmed", Need::required),
      field<&ListingStatus::change_pending>("change_pending", Need::required),
      field<&ListingStatus::terms_current>("terms_current", Need::required),
      field<&ListingStatus::terms_deadline>("terms_deadline", Need::required),
      field<&ListingStatus::terms_expired>("terms_expired", Need::required),
      field<&ListingStatus::error>("error", Need::required),
      field<&ListingStatus::last_ok>("last_ok", Need::required),
  };
  static const Record<ListingStatus> rec{"ListingStatus", fields};
  return rec;
}

const Record<RelayStatus>& record_of<RelayStatus>::get() {
  static const Field<RelayStatus> fields[] = {
      field<&RelayStatus::active>("active", Need::required),
      field<&RelayStatus::address>("address", Need::required),
      field<&RelayStatus::reported>("reported", Need::required),
      field<&RelayStatus::error>("error", Need::required),
      field<&RelayStatus::peers>("peers", Need::required),
      field<&RelayStatus::renew_at>("renew_at", Need::required),
  };
  static const Record<RelayStatus> rec{"RelayStatus", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::server {

ListAnswer ListAnswer::from_json(const json::Value& v) {
  // Values are matched by position, so this order must follow ListAnswer's members; two swapped
  // texts would still compile.
  return ListAnswer{text_of(v, "status"),          text_of(v, "note"),           flag_of(v, "contact_confirmed"),
                    flag_of(v, "change_pending"),  text_of(v, "terms_current"),  count_of(v, "terms_deadline"),
                    flag_of(v, "terms_expired")};
}

// Takes no lock, so it belongs on a copy from read().
json::Value ListingStatus::to_json() const { return json::to_value(*this, json::Layout::answer); }

std::string_view action_word(ListAction a) {
  switch (a) {
    case ListAction::apply:
      return "apply";
    case ListAction::heartbeat:
      return "heartbeat";
    case ListAction::withdraw:
      return "withdraw";
  }
  // Reached only by a value outside the three actions. With no default case, a compiler can warn
  // here when an action is added.
  return "";
}

ListingStatus ListingRecord::read() const {
  std::lock_guard lock(mutex_);
  return s_;
}

std::string ListingRecord::status() const {
  std::lock_guard lock(mutex_);
  return s_.status;
}

std::optional<std::string> ListingRecord::last_applied() const {
  std::lock_guard lock(mutex_);
  return s_.last_applied;
}

// Only the error changes: status, note and last_ok still tell of the last answer that came.
void ListingRecord::failed(std::string error) {
  std::lock_guard lock(mutex_);
  s_.error = std::move(error);
}

// An answer replaces all that the list reported and clears the error of an earlier failure. What
// happens to last_applied depends on the action that was answered; content matters only for apply.
void ListingRecord::answered(ListAction action, const ListAnswer& a, const std::string& content,
                             std::uint64_t now_s) {
  std::lock_guard lock(mutex_);
  s_.status = a.status;
  s_.note = a.note;
  s_.contact_confirmed = a.contact_confirmed;
  s_.change_pending = a.change_pending;
  s_.terms_current = a.terms_current;
  s_.terms_deadline = a.terms_deadline;
  s_.terms_expired = a.terms_expired;
  s_.error.clear();
  s_.last_ok = now_s;
  switch (action) {
    case ListAction::apply:
      // Kept whatever status the answer gave, so last_applied() tells what was last sent and
      // answered, not what was accepted.
      s_.last_applied = content;
      break;
    case ListAction::withdraw:
      s_.last_applied.reset();
      break;
    case ListAction::heartbeat:
      // A heartbeat answered with "unknown" forgets the applied content, as a withdrawal does, and
      // last_applied() is then empty. With any other status the content stays.
      if (a.status == "unknown") s_.last_applied.reset();
      break;
  }
}

json::Value RelayStatus::to_json() const { return json::to_value(*this, json::Layout::answer); }

RelayStatus RelayRecord::read() const {
  std::lock_guard lock(mutex_);
  return s_;
}

void RelayRecord::set_active() {
  std::lock_guard lock(mutex_);
  s_.active = true;
}

// A new address starts afresh with no peers and no error. It does not touch active, which
// set_active() sets.
void RelayRecord::installed(std::string address, std::uint64_t renew_at) {
  std::lock_guard lock(mutex_);
  s_.address = std::move(address);
  s_.reported = true;
  s_.error.clear();
  s_.peers = 0;
  s_.renew_at = renew_at;
}

// The address and the peer count stay, since a renewal goes on with what is installed.
void RelayRecord::renewed(std::uint64_t renew_at) {
  std::lock_guard lock(mutex_);
  s_.error.clear();
  s_.renew_at = renew_at;
}

void RelayRecord::set_error(std::string error) {
  std::lock_guard lock(mutex_);
  s_.error = std::move(error);
}

// With lost false this does the same as set_error(): the address stays reported beside the error.
// With lost true the address is withdrawn too, until installed() sets one again.
void RelayRecord::unavailable(std::string error, bool lost) {
  std::lock_guard lock(mutex_);
  s_.error = std::move(error);
  if (lost) {
    s_.reported = false;
    s_.address.clear();
  }
}

void RelayRecord::set_peers(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  s_.peers = n;
}

// Everything returns to the struct's defaults in one step under the lock, active and the error
// included, so no reader sees a half-cleared status.
void RelayRecord::reset() {
  std::lock_guard lock(mutex_);
  s_ = RelayStatus{};
}

}  // namespace korvan::server
