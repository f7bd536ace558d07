/*
 * Keeps the medals given to people in memory and, when a folder is given, in the medals table of
 * server.db. give cleans its input through check and, like take, changes the database before
 * memory, so a failed query leaves the records as they were. A medal belongs to a fingerprint; the
 * name beside it is a copy that rename brings up to date. The listing functions return copies, so
 * callers cannot change the store through them.
 */
#include "korvan/server/store/medals.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "korvan/base/unicode.hpp"
#include "korvan/server/records/text.hpp"
#include "server_db.hpp"

namespace korvan::medals {
namespace {

// The index serves the UPDATE in kRename, which looks rows up by fingerprint.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS medals (id INTEGER PRIMARY KEY AUTOINCREMENT, fingerprint TEXT NOT NULL, "
    "name TEXT NOT NULL, title TEXT NOT NULL, icon TEXT NOT NULL, event TEXT NOT NULL, "
    "date_ms INTEGER NOT NULL, given_by TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS medals_fingerprint ON medals (fingerprint);";
// read_row depends on this column order, with the five texts in cells 1 to 5.
constexpr std::string_view kLoad =
    "SELECT id, fingerprint, name, title, icon, event, date_ms, given_by FROM medals ORDER BY id";
constexpr std::string_view kGive =
    "INSERT INTO medals (fingerprint, name, title, icon, event, date_ms, given_by) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kTake = "DELETE FROM medals WHERE id = ?1";
constexpr std::string_view kRename = "UPDATE medals SET name = ?2 WHERE fingerprint = ?1";

constexpr std::uint32_t kLastId = std::numeric_limits<std::uint32_t>::max();

// Stays at the largest id instead of wrapping to 0: after(41) is 42, after(4294967295) is
// 4294967295.
std::uint32_t after(std::uint32_t id) { return id == kLastId ? kLastId : id + 1; }

expected<MedalRecord, server::Error> read_row(const db::Row& row) {
  MedalRecord m;
  auto id = db::as_u32(row[0], "id");
  KORVAN_TRY(id);
  m.id = *id;
  // Both arrays run in step and are shifted by one against the row, whose cell 0 is the id: i = 2
  // reads cell 3 into title. A new text column needs an entry in each array and a new loop bound.
  std::string* texts[] = {&m.fingerprint, &m.name, &m.title, &m.icon, &m.event};
  static constexpr std::string_view names[] = {"fingerprint", "name", "title", "icon", "event"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto t = db::as_text(row[i + 1], names[i]);
    KORVAN_TRY(t);
    *texts[i] = std::move(*t);
  }
  auto date = db::as_int(row[6], "date_ms");
  KORVAN_TRY(date);
  // The field is unsigned, so a negative stored date becomes 0 rather than a huge value.
  m.date_ms = *date < 0 ? 0 : static_cast<std::uint64_t>(*date);
  auto by = db::as_text(row[7], "given_by");
  KORVAN_TRY(by);
  m.given_by = std::move(*by);
  return m;
}

// Trimming comes first so that leading white space does not use up any of the n characters.
std::string trimmed_cut(std::string_view s, std::size_t n) { return truncate_chars(trim_white_space(s), n); }

}  // namespace

expected<MedalStore, server::Error> open(const std::optional<std::filesystem::path>& folder,
                                         std::shared_ptr<korvan::Clock> clock) {
  MedalStore s;
  s.clock = std::move(clock);
  if (!folder) return s;
  auto opened = db::open_store(*folder, kSchema, kLoad);
  KORVAN_TRY(opened);
  for (auto& row : opened->rows) {
    auto m = read_row(row);
    KORVAN_TRY(m);
    s.next_id = std::max(s.next_id, after(m->id));
    s.records.push_back(std::move(*m));
  }
  s.db = std::move(opened->db);
  return s;
}

// Returns the cleaned texts, and give stores those rather than the raw input. An empty event
// passes; an empty title does not.
expected<Checked, server::Error> check(std::string_view title, std::string_view icon, std::string_view event) {
  Checked c{text::collapse_join(title), std::string(trim_white_space(icon)), text::collapse_join(event)};
  // The icon is folded to lower case before it is looked up in kIcons, and the folded form is what
  // gets stored.
  for (auto& ch : c.icon)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (c.title.empty()) return unexpected(server::Error::refused("a medal needs a title"));
  // Lengths are measured on the cleaned text, and a title of exactly kTitleMax characters still
  // passes.
  if (text::char_count(c.title) > kTitleMax)
    return unexpected(server::Error::refused(fmt::format("the title is longer than {} characters", kTitleMax)));
  if (text::char_count(c.event) > kEventMax)
    return unexpected(server::Error::refused(fmt::format("the event is longer than {} characters", kEventMax)));
  if (std::find(kIcons.begin(), kIcons.end(), c.icon) == kIcons.end())
    return unexpected(server::Error::refused(fmt::format("unknown icon; use one of {}", fmt::join(kIcons, ", "))));
  return c;
}

expected<MedalRecord, server::Error> give(MedalStore& s, const std::string& fingerprint, std::string_view name,
                                          const NewMedal& medal) {
  auto checked = check(medal.title, medal.icon, medal.event);
  KORVAN_TRY(checked);
  if (fingerprint.empty()) return unexpected(server::Error::refused("unknown person"));
  // Counts what the person holds before the new medal, so the medal that brings them to kPerPerson
  // is accepted and the next one is refused.
  auto held = std::count_if(s.records.begin(), s.records.end(),
                            [&](const MedalRecord& m) { return m.fingerprint == fingerprint; });
  if (static_cast<std::size_t>(held) >= kPerPerson)
    return unexpected(
        server::Error::refused(fmt::format("this person already has {} medals; take one away first", kPerPerson)));

  MedalRecord m;
  m.fingerprint = fingerprint;
  m.name = trimmed_cut(name, kNameMax);
  m.title = std::move(checked->title);
  m.icon = std::move(checked->icon);
  m.event = std::move(checked->event);
  // A date that was passed in is used even if it is 0; the clock fills in only for an absent one.
  m.date_ms = medal.date_ms ? *medal.date_ms : static_cast<std::uint64_t>(s.clock->unix_ms());
  m.given_by = trimmed_cut(medal.given_by, kNameMax);
  // A giver that is blank after trimming is recorded under this name, so given_by is never stored
  // empty.
  if (m.given_by.empty()) m.given_by = "Admin";
  if (s.db) {
    // SQLite integers are signed 64-bit, so a larger unsigned date is capped; a plain cast would
    // turn it negative, and read_row would load that as 0.
    auto date = static_cast<std::int64_t>(
        std::min<std::uint64_t>(m.date_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    auto q = s.db->query(kGive, {m.fingerprint, m.name, m.title, m.icon, m.event, date, m.given_by});
    KORVAN_TRY(q);
    m.id = static_cast<std::uint32_t>(std::min<std::int64_t>(s.db->last_insert_rowid(), kLastId));
  } else {
    m.id = s.next_id;
  }
  s.next_id = after(m.id);
  s.records.push_back(m);
  return m;
}

// There are three outcomes: an error if the delete failed, an empty optional if no medal has the
// id, and otherwise the medal taken away. An unknown id causes no query.
expected<std::optional<MedalRecord>, server::Error> take(MedalStore& s, std::uint32_t id) {
  auto it = std::find_if(s.records.begin(), s.records.end(), [&](const MedalRecord& m) { return m.id == id; });
  if (it == s.records.end()) return std::optional<MedalRecord>();
  if (s.db) {
    KORVAN_TRY(s.db->query(kTake, {std::int64_t{id}}));
  }
  // The record is moved out first because erase invalidates the iterator.
  MedalRecord m = std::move(*it);
  s.records.erase(it);
  return std::optional<MedalRecord>(std::move(m));
}

void rename(MedalStore& s, const std::string& fingerprint, const std::string& name) {
  bool differs = std::any_of(s.records.begin(), s.records.end(), [&](const MedalRecord& m) {
    return m.fingerprint == fingerprint && m.name != name;
  });
  // Skips the write when the person has no medals or all of them already carry this name.
  if (!differs) return;
  if (s.db) {
    // A failed write is only logged, since there is no result to return, and memory takes the new
    // name all the same.
    if (auto q = s.db->query(kRename, {fingerprint, name}); !q)
      SPDLOG_WARN("saving medal name failed: {}", q.error().text());
  }
  for (auto& m : s.records)
    if (m.fingerprint == fingerprint) m.name = name;
}

// Sorts pointers with names lowered once per medal, instead of lowering them in each comparison.
// Equal names are split by fingerprint, which keeps two people of the same name apart, and then by
// id.
std::vector<MedalRecord> all(const MedalStore& s) {
  struct Keyed {
    std::string lower;
    const MedalRecord* m;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(s.records.size());
  for (auto& m : s.records) keyed.push_back({text::lower(m.name), &m});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.lower, a.m->fingerprint, a.m->id) < std::tie(b.lower, b.m->fingerprint, b.m->id);
  });
  std::vector<MedalRecord> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(*k.m);
  return out;
}

// Keeps the order of s.records: loaded rows by id, then new medals as they were given.
std::vector<MedalRecord> of(const MedalStore& s, const std::string& fingerprint) {
  std::vector<MedalRecord> out;
  for (auto& m : s.records)
    if (m.fingerprint == fingerprint) out.push_back(m);
  return out;
}

}  // namespace korvan::medals
