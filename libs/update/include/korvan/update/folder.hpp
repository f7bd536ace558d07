#pragma once
// The update folder: the mailbox between the programs people run and the
// updater, which runs as root. Four small JSON records, each read one strict
// way and written one atomic way, and the lock that keeps update runs apart.
//
// Linux layer: the machine folder is /var/lib/korvan (KORVAN_MACHINE_DIR
// replaces it); the update folder is its "update", root's with mode 0755, and
// the updates folder its "updates", 0700 for root. What only root may say
// (status.json, updater.ok, and root's own request, switches and call mark)
// lies in the update folder, where no user can write, rename or delete. What
// a user asks lies in "users/<uid>" of the update folder, that user's own
// folder in a root's folder of mode 1777: the sticky bit keeps every user off
// the others' folders, and a record there counts only as the word of the uid
// that owns both the folder and the file, whatever its name says.
//
// Where no "users" folder (root's, sticky) exists, the folder is of an older
// installation, mode 0777: every record lies in the update folder itself and
// counts as root's word, status.json only from a file of root's, as that
// installation's updater and programs read it; `korvan-updater install` turns
// it into the layout above.
//
// Records are opened without following links, anything but a regular file
// reads as absent, and a user's folder is entered through its descriptor
// only, so nothing a user plants turns root's reads, writes or removals
// against another file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// The folder of the users' folders.
inline constexpr std::string_view users = "users";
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

// The uid whose word a record in the update folder itself is.
inline constexpr std::uint32_t kRoot = 0;

// Whether `folder` keeps the users' records in their own folders: its
// "users" is a folder of root's (or the updater's user's) with the sticky bit.
bool per_user(const std::filesystem::path& folder);
// Where this process's records go: the update folder for root and in an
// older installation's folder, else "users/<euid>", made (mode 0755) when
// missing. A "users/<euid>" that is not this user's own folder is refused.
expected<std::filesystem::path, Error> own_place(const std::filesystem::path& folder);

// A user who made "users/<uid>" for another uid would keep that user from
// asking: the updater moves such folders out of the way (to ".taken-" and
// their inode number) on each of its runs.
void clear_taken_names(const std::filesystem::path& folder);

// A record and whose word it is.
template <class T>
struct Word {
  std::uint32_t uid = kRoot;
  T record;
  std::int64_t written = 0;  // the file's change time (ctime), in nanoseconds
};

namespace detail {
std::optional<std::string> read_record_text(const std::filesystem::path& folder, std::string_view name,
                                            Writer writer);
expected<void, Error> write_record_text(const std::filesystem::path& folder, std::string_view name,
                                        const std::string& text);
struct WordText {
  std::uint32_t uid = kRoot;
  std::string text;
  std::int64_t written = 0;
};
// Every `name` that counts, root's first; `take` removes each one read.
std::vector<WordText> read_word_texts(const std::filesystem::path& folder, std::string_view name, bool take);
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

// Every user's `name` that parses, root's first.
template <class T>
  requires json::described<T>
std::vector<Word<T>> read_words(const std::filesystem::path& folder, std::string_view name) {
  std::vector<Word<T>> out;
  for (auto& w : detail::read_word_texts(folder, name, false))
    if (auto r = parse_record<T>(w.text)) out.push_back({w.uid, std::move(*r), w.written});
  return out;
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

// The switches written last (by the files' change times, which no user can
// set), or nothing when nobody's parses.
std::optional<Settings> read_update_settings(const std::filesystem::path& folder, std::string_view name);
// Root's request.
std::optional<Request> read_request(const std::filesystem::path& folder);
// Whether anyone's "request.json" exists, whatever it holds.
bool request_pending(const std::filesystem::path& folder);

// Every request the updater took at once. A user's force holds only over
// that user's own call; root's holds over everyone's.
struct Asked {
  bool force = false;                    // someone forced it
  std::uint64_t at = 0;                  // the newest "at"
  std::vector<std::uint32_t> forced_by;  // whose force, root's as kRoot
  bool root_forced() const;
  bool operator==(const Asked&) const = default;
};
// Reads every request and removes each file, also one that could not be
// read; nothing when none parsed.
std::optional<Asked> take_request(const std::filesystem::path& folder);
// A new request in this process's own place; an older one's force is not
// kept.
expected<void, Error> write_request(const std::filesystem::path& folder, bool force, const Clock& clock);
expected<void, Error> write_request(const std::filesystem::path& folder, bool force);
// Leaves the request for a later run; force stays when either asked for it.
expected<void, Error> requeue_request(const std::filesystem::path& folder, bool force, const Clock& clock);
expected<void, Error> requeue_request(const std::filesystem::path& folder, bool force);
// The status, or the record of defaults (also for a file the updater did
// not write).
Status read_status(const std::filesystem::path& folder);
expected<void, Error> write_status(const std::filesystem::path& folder, const Status& status);
// Someone's call mark younger than kInCallSeconds; one from the future
// counts, up to kInCallSeconds ahead: a mark further ahead would hold
// updates for good. The marks of `forced_by` do not count; none does when
// it holds kRoot.
bool in_call(const std::filesystem::path& folder, const Clock& clock, std::span<const std::uint32_t> forced_by = {});
bool in_call(const std::filesystem::path& folder);

// Held for a whole update run: "run.lock" in `updates` (made 0700 when
// missing), Kind::busy at once while another run holds it. A lock file left
// on disk blocks nothing; a link in its place is refused.
expected<files::Lock, Error> lock_run(const std::filesystem::path& updates);

}  // namespace korvan::update
