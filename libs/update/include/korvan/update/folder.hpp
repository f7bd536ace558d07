#pragma once
// The update folder: the mailbox between the programs people run and the
// updater, which runs as root. Four small JSON records, each read one strict
// way and written one atomic way, and the lock that keeps update runs apart.
//
// Linux layer: the machine folder is /var/lib/korvan (KORVAN_MACHINE_DIR
// replaces it); the update folder is its "update", which the installation
// makes root's with mode 0777 and no sticky bit so that every local user may
// write there; the updates folder is its "updates", 0700 for root. Since
// anyone may plant a link or a FIFO in the update folder, records are opened
// without following links and anything but a regular file reads as absent;
// and since anyone may replace a file there, what only the updater writes
// (status.json) counts only from a file of root's or of this process's user.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/clock.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/files.hpp"
#include "korvan/base/json_read.hpp"
#include "korvan/update/error.hpp"

namespace korvan::update {

namespace file {
inline constexpr std::string_view settings = "settings.json";
inline constexpr std::string_view request = "request.json";
inline constexpr std::string_view status = "status.json";
inline constexpr std::string_view in_call = "in-call.json";
inline constexpr std::string_view installed = "updater.ok";
inline constexpr std::string_view run_lock = "run.lock";
}  // namespace file

// Where an update run is. Its word is what status.json holds and what the
// programs show; none, a run not begun, is the empty word.
enum class RunState : std::uint8_t {
  none,
  checking,
  offline,
  bad_answer,
  no_source,
  up_to_date,
  available,
  waiting,
  downloading,
  bad_file,
  verified,
  bad_signature,
  announced,
  closing,
  app_open,
  installing,
  done,
  failed,
};
std::string_view state_text(RunState s);
// Read and written as its word; any other word is refused.
json::Status read_into(json::Ctx& c, const json::Value& v, RunState& out);
json::Value to_value(RunState s, json::Layout);

// A record file longer than this is not parsed.
inline constexpr std::size_t kRecordLimit = 65536;
// A call mark younger than this holds back an update.
inline constexpr std::uint64_t kInCallSeconds = 120;

struct Settings {
  bool auto_app = true;
  bool auto_server = true;
  bool operator==(const Settings&) const = default;
};

struct Request {
  bool force = false;
  std::uint64_t at = 0;
  bool operator==(const Request&) const = default;
};

struct Status {
  RunState state = RunState::none;
  std::optional<std::string> version;
  std::string detail;
  std::uint64_t at = 0;
  std::uint64_t last_check = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const Status&) const = default;
};

struct InCall {
  std::uint64_t at = 0;
  bool operator==(const InCall&) const = default;
};

}  // namespace korvan::update

KORVAN_RECORD(korvan::update::Settings)
KORVAN_RECORD(korvan::update::Request)
KORVAN_RECORD(korvan::update::Status)
KORVAN_RECORD(korvan::update::InCall)

namespace korvan::update {

// The machine folder: $KORVAN_MACHINE_DIR when set, else /var/lib/korvan.
std::filesystem::path machine_dir();
// Paths only: nothing is created.
std::filesystem::path update_dir();
std::filesystem::path updates_dir();

// Whose file a record counts from: anyone's, or the updater's (root's, or
// this process's own user's where the updater runs as that user).
enum class Writer : std::uint8_t { anyone, updater };

namespace detail {
std::optional<std::string> read_record_text(const std::filesystem::path& folder, std::string_view name,
                                            Writer writer);
expected<void, Error> write_record_text(const std::filesystem::path& folder, std::string_view name,
                                        const std::string& text);
}  // namespace detail

// The record in a file's text, or nothing when it is longer than
// kRecordLimit or not a JSON object of the record's form (a known key twice,
// a value of another type, anything but white space around the object).
template <class T>
  requires json::described<T>
std::optional<T> parse_record(std::string_view text) {
  if (text.size() > kRecordLimit) return std::nullopt;
  auto r = json::read_text(text, T{}, [](json::Ctx& c, const json::Value& v, T& out) -> json::Status {
    // Only the object form: an array of values is not a record here.
    if (!v.is_object()) return unexpected(c.invalid_type(v, "an object"));
    return json::read_into(c, v, out);
  });
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The record in `name`, or nothing when the file is missing, no regular file
// (a link, a FIFO), not `writer`'s or parse_record refuses it.
template <class T>
  requires json::described<T>
std::optional<T> read_json(const std::filesystem::path& folder, std::string_view name,
                           Writer writer = Writer::anyone) {
  auto text = detail::read_record_text(folder, name, writer);
  if (!text) return std::nullopt;
  return parse_record<T>(*text);
}

// The record's text: its keys in order, two spaces in, no line end after "}".
template <class T>
  requires json::described<T>
std::string record_text(const T& record) {
  return json::pretty(json::to_value(record, json::Layout::file));
}

// Creates the folder with its parents, then replaces `name` atomically
// through a temporary of its own; the old file stays whole on failure.
template <class T>
  requires json::described<T>
expected<void, Error> write_json(const std::filesystem::path& folder, std::string_view name, const T& record) {
  return detail::write_record_text(folder, name, record_text(record));
}

std::optional<Settings> read_update_settings(const std::filesystem::path& folder, std::string_view name);
std::optional<Request> read_request(const std::filesystem::path& folder);
// Whether "request.json" exists, whatever it holds.
bool request_pending(const std::filesystem::path& folder);
// Reads the request and removes the file, also when it could not be read.
std::optional<Request> take_request(const std::filesystem::path& folder);
// A new request; an older one's force is not kept.
expected<void, Error> write_request(const std::filesystem::path& folder, bool force, const Clock& clock);
expected<void, Error> write_request(const std::filesystem::path& folder, bool force);
// Leaves the request for a later run; force stays when either asked for it.
expected<void, Error> requeue_request(const std::filesystem::path& folder, bool force, const Clock& clock);
expected<void, Error> requeue_request(const std::filesystem::path& folder, bool force);
// The status, or the record of defaults (also for a file the updater did
// not write).
Status read_status(const std::filesystem::path& folder);
expected<void, Error> write_status(const std::filesystem::path& folder, const Status& status);
// A call mark younger than kInCallSeconds; one from the future counts, up to
// kInCallSeconds ahead: a mark further ahead would hold updates for good.
bool in_call(const std::filesystem::path& folder, const Clock& clock);
bool in_call(const std::filesystem::path& folder);

// Held for a whole update run: "run.lock" in `updates` (made 0700 when
// missing), Kind::busy at once while another run holds it. A lock file left
// on disk blocks nothing; a link in its place is refused.
expected<files::Lock, Error> lock_run(const std::filesystem::path& updates);

}  // namespace korvan::update
