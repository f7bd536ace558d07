/*
 * Converts a server setup to and from files: xlsx and CSV go through a common list of sheets,
 * while JSON is read and written directly. On writing, each section present in the setup becomes
 * one sheet with a header row. On reading, a sheet's header decides which section it fills, so
 * sheet names, file names and column order do not matter. Problems in sheets are gathered and
 * reported together, and one is enough to refuse the whole input. The helpers at the end read
 * ranks, dates and names from cell text.
 */
#include "korvan/server/setup/files.hpp"

#include <array>
#include <charconv>

#include "korvan/base/unicode.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/setup/csv.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::exchange {
namespace {

using namespace server::records;
using proto::Right;
using proto::Rights;

unexpected<server::Error> fail(std::string text) {
  return unexpected(server::Error::refused(std::move(text)));
}

// The right columns of a roles sheet: every right but administer, in table order.
std::vector<proto::RightName> sheet_rights() {
  // Both directions use this list, so a sheet neither shows administer nor can grant it. Reading
  // compares lower-cased headers with these names, which must therefore be lower case in the
  // table.
  std::vector<proto::RightName> out;
  for (const auto& r : proto::kRightTable)
    if (r.right != Right::administer) out.push_back(r);
  return out;
}

// The counterpart of split_list, which takes the list apart at the commas and trims the spaces.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::string id_text(const std::optional<std::uint32_t>& id) { return id ? std::to_string(*id) : std::string(); }

// Decimal digits with one optional leading "+".
template <class U>
std::optional<U> plus_number(std::string_view s) {
  // "+7" gives 7, while "+", "-7" and "7a" give nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  U v = 0;
  // Digits alone are not enough: a value too large for U makes from_chars fail, so 4294967296
  // gives nothing for a 32-bit id instead of wrapping to 0.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Tells whether text is meant as a number, even one too large for plus_number. Callers use it so
// that an overlong number is rejected as a number and not tried as a name or a date.
bool all_digits_plus(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::vector<std::string> split_list(std::string_view cell) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is added like the others. "Bard, Smith;;"
  // gives "Bard" and "Smith", since empty pieces are dropped.
  for (std::size_t i = 0; i <= cell.size(); ++i) {
    if (i < cell.size() && cell[i] != ',' && cell[i] != ';') continue;
    auto piece = trim_white_space(cell.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

bool yes_value(std::string_view cell) {
  static const std::array<std::string_view, 11> yes = {"1",   "x",    "y",    "j",      "ja",    "on",
                                                       "yes", "true", "waar", "\u2713", "\u2714"};
  // Trimmed and lower-cased first, so " X " counts as yes. Whatever is not in the list, an empty
  // cell included, counts as no.
  auto v = text::lower(trim_white_space(cell));
  for (auto y : yes)
    if (v == y) return true;
  return false;
}

// Days since 1970-01-01, which itself gives 0; the day before gives -1.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end, so January and February
  // belong to the year before. For 1970-01-01 that makes y 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 is 719468, and the result is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

enum class Part { channels, roles, medals, members };

// One sheet's rows read by its header; problems go to `problems`.
struct SheetReader {
  const Sheet& sheet;
  std::vector<std::string> header;
  std::vector<std::string>& problems;

  std::string cell(const std::vector<std::string>& row, std::string_view field) const {
    // If two columns share a name, the first one counts. A missing column or a row shorter than
    // the header reads as an empty cell.
    for (std::size_t i = 0; i < header.size(); ++i)
      if (header[i] == field) return i < row.size() ? std::string(trim_white_space(row[i])) : std::string();
    return {};
  }
  bool has(std::string_view field) const {
    for (auto& h : header)
      if (h == field) return true;
    return false;
  }
  // An empty cell simply means no id. A malformed one also returns nothing but adds a problem, so
  // reading goes on to find further problems and the import is refused at the end.
  std::optional<std::uint32_t> id(const std::vector<std::string>& row, std::uint64_t n) const {
    auto text = cell(row, "id");
    if (text.empty()) return std::nullopt;
    auto v = plus_number<std::uint32_t>(text);
    if (!v) problems.push_back(sheet.name + " row " + std::to_string(n) + ": id must be a number");
    return v;
  }
};

}  // namespace

// Works byte by byte and folds only A to Z, so "Lobby" equals "LOBBY" but "Ü" and "ü" differ.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::optional<FileKind> file_kind(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A name that only starts with a dot, such as ".csv", has no extension. Looking at the part
  // after the last slash keeps a dot in a folder name from counting.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto ext = name.substr(dot + 1);
  if (equal_ignoring_ascii_case(ext, "xlsx")) return FileKind::Xlsx;
  if (equal_ignoring_ascii_case(ext, "csv")) return FileKind::Csv;
  if (equal_ignoring_ascii_case(ext, "json")) return FileKind::Json;
  return std::nullopt;
}

// A section that is absent gets no sheet, while one that is present but empty gets a sheet with
// just its header. from_sheets keeps the same difference when reading back.
std::vector<Sheet> sheets(const Setup& setup) {
  std::vector<Sheet> out;
  if (setup.channels) {
    Sheet s{"Channels", {{"id", "path", "password", "min_role", "only_for"}}};
    for (const auto& r : *setup.channels) s.rows.push_back({id_text(r.id), r.path, r.password, r.min_role, join(r.only_for)});
    out.push_back(std::move(s));
  }
  if (setup.roles) {
    const auto rights = sheet_rights();
    Sheet s{"Roles", {{"kind", "id", "name", "color"}}};
    for (const auto& r : rights) s.rows[0].emplace_back(r.name);
    for (const auto& r : *setup.roles) {
      std::vector<std::string> row = {r.kind, id_text(r.id), r.name, r.color};
      // Cells follow the same list as the header, which keeps each mark under its right.
      for (const auto& right : rights) row.push_back(r.rights.has(right.right) ? "x" : "");
      s.rows.push_back(std::move(row));
    }
    out.push_back(std::move(s));
  }
  if (setup.members) {
    Sheet s{"Members", {{"fingerprint", "name", "rank", "custom_roles"}}};
    for (const auto& r : *setup.members) s.rows.push_back({r.fingerprint, r.name, r.rank, join(r.custom_roles)});
    out.push_back(std::move(s));
  }
  if (setup.medals) {
    Sheet s{"Medals", {{"id", "fingerprint", "name", "title", "icon", "event", "date", "given_by"}}};
    for (const auto& r : *setup.medals)
      s.rows.push_back({id_text(r.id), r.fingerprint, r.name, r.title, r.icon, r.event, r.date, r.given_by});
    out.push_back(std::move(s));
  }
  return out;
}

std::string csv_part_name(std::string_view stem, std::string_view sheet) {
  return std::string(stem) + "-" + text::lower(sheet) + ".csv";
}

// Gives all four names whether or not the setup has those sections. The words must match the sheet
// names used in sheets, or they will not name the files write_file produces.
std::vector<std::string> csv_part_names(std::string_view stem) {
  std::vector<std::string> out;
  for (const char* sheet : {"Channels", "Roles", "Members", "Medals"}) out.push_back(csv_part_name(stem, sheet));
  return out;
}

std::vector<std::pair<std::string, Bytes>> write_file(const Setup& setup, FileKind kind, std::string_view stem) {
  std::vector<std::pair<std::string, Bytes>> out;
  const std::string base(stem);
  switch (kind) {
    case FileKind::Xlsx:
      out.emplace_back(base + ".xlsx", xlsx::write(sheets(setup)));
      break;
    case FileKind::Csv:
      // One file per sheet, as CSV holds a single table: stem "guild" gives "guild-channels.csv"
      // and so on, and a setup without sections gives no files.
      for (const auto& s : sheets(setup)) {
        auto text = csv::write(s.rows);
        out.emplace_back(csv_part_name(base, s.name), Bytes(text.begin(), text.end()));
      }
      break;
    case FileKind::Json: {
      auto text = setup.to_json_text();
      out.emplace_back(base + ".json", Bytes(text.begin(), text.end()));
      break;
    }
  }
  return out;
}

expected<Setup, server::Error> read_file(ByteSpan bytes, FileKind kind, std::string_view file_name) {
  switch (kind) {
    case FileKind::Json: {
      auto s = Setup::from_json_text(as_chars(bytes));
      if (!s) return fail("JSON: " + s.error().text());
      return std::move(*s);
    }
    case FileKind::Csv: {
      auto table = csv::read(as_chars(bytes));
      if (!table) return unexpected(std::move(table.error()));
      // One CSV file is one sheet and fills one section. The file name serves as the sheet name,
      // so problem messages point to the file.
      return from_sheets({Sheet{std::string(file_name), std::move(*table)}});
    }
    case FileKind::Xlsx: {
      auto book = xlsx::read(bytes);
      if (!book) return unexpected(std::move(book.error()));
      return from_sheets(*book);
    }
  }
  return fail("unknown file kind");
}

expected<Setup, server::Error> from_sheets(const std::vector<Sheet>& list) {
  Setup out;
  std::vector<std::string> problems;
  const auto rights = sheet_rights();
  for (const auto& sheet : list) {
    if (sheet.rows.empty()) continue;
    SheetReader rd{sheet, {}, problems};
    for (const auto& h : sheet.rows[0]) rd.header.push_back(text::lower(trim_white_space(h)));
    Part part;
    // The order of the tests matters: a medals sheet also has a fingerprint column, so it must be
    // recognised by title before the members test.
    if (rd.has("path")) {
      part = Part::channels;
    } else if (rd.has("kind")) {
      part = Part::roles;
    } else if (rd.has("title") && rd.has("fingerprint")) {
      part = Part::medals;
    } else if (rd.has("fingerprint")) {
      part = Part::members;
    } else {
      problems.push_back(sheet.name + ": not recognised (the first row must have path, kind or fingerprint)");
      continue;
    }
    if (part == Part::roles) {
      for (const auto& h : rd.header) {
        // Columns without a heading are let through; another unknown heading is a problem, so a
        // misspelt right is not silently left out.
        if (h.empty() || h == "id" || h == "kind" || h == "name" || h == "color") continue;
        bool known = false;
        for (const auto& r : rights) known = known || r.name == h;
        if (!known) problems.push_back(sheet.name + ": unknown right column \"" + h + "\"");
      }
    }
    std::vector<ChannelRow> channels;
    std::vector<RoleRow> roles;
    std::vector<MemberRow> members;
    std::vector<MedalRow> medals;
    for (std::size_t k = 1; k < sheet.rows.size(); ++k) {
      const auto& row = sheet.rows[k];
      // Counts the header as row 1, so k = 1 is row 2, as a spreadsheet shows it. Blank rows are
      // skipped below but still counted, which keeps the later numbers right.
      const std::uint64_t n = k + 1;
      bool blank = true;
      for (const auto& c : row) blank = blank && trim_white_space(c).empty();
      if (blank) continue;
      switch (part) {
        case Part::channels:
          channels.push_back({rd.id(row, n), rd.cell(row, "path"), rd.cell(row, "password"), rd.cell(row, "min_role"),
                              split_list(rd.cell(row, "only_for")), n});
          break;
        case Part::roles: {
          RoleRow r{text::lower(rd.cell(row, "kind")), rd.id(row, n), rd.cell(row, "name"), rd.cell(row, "color"), {}, n};
          for (const auto& right : rights)
            if (rd.has(right.name) && yes_value(rd.cell(row, right.name))) r.rights = r.rights.with(right.right);
          roles.push_back(std::move(r));
          break;
        }
        case Part::medals:
          medals.push_back({rd.id(row, n), rd.cell(row, "fingerprint"), rd.cell(row, "name"), rd.cell(row, "title"),
                            text::lower(rd.cell(row, "icon")), rd.cell(row, "event"), rd.cell(row, "date"),
                            rd.cell(row, "given_by"), n});
          break;
        case Part::members:
          members.push_back({rd.cell(row, "fingerprint"), rd.cell(row, "name"), rd.cell(row, "rank"),
                             split_list(rd.cell(row, "custom_roles")), n});
          break;
      }
    }
    // Assigned even when no rows were read, so a sheet with only a header gives an empty section,
    // not an absent one. A later sheet of the same part replaces the earlier rows.
    switch (part) {
      case Part::channels: out.channels = std::move(channels); break;
      case Part::roles: out.roles = std::move(roles); break;
      case Part::medals: out.medals = std::move(medals); break;
      case Part::members: out.members = std::move(members); break;
    }
  }
  if (!problems.empty()) {
    std::string text;
    for (const auto& p : problems) {
      if (!text.empty()) text += '\n';
      text += p;
    }
    return fail(std::move(text));
  }
  return out;
}

void row_error(std::vector<std::string>& errors, std::uint64_t row, std::string_view message) {
  // Row 0 stands for no row number; rows read from sheets start at 2, so the two cannot be
  // confused.
  if (row == 0)
    errors.emplace_back(message);
  else
    errors.push_back("row " + std::to_string(row) + ": " + std::string(message));
}

// Empty text means rank 0. The given names are tried first, then the stored ranks, then the fixed
// words, so a renamed rank wins: if names[1] is "Spectator", that text gives 1, not the 0 of the
// fixed list.
std::optional<std::uint32_t> rank_from_text(std::span<const std::string> names,
                                            std::span<const store::RankRole> ranks, std::string_view text) {
  auto t = trim_white_space(text);
  if (t.empty()) return 0;
  // Text made of digits is only ever a rank number: "+2" gives 2, and "7" gives nothing even if a
  // rank bears that name.
  if (all_digits_plus(t)) {
    auto v = plus_number<std::uint64_t>(t);
    if (v && *v < 4) return static_cast<std::uint32_t>(*v);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < names.size() && i < 4; ++i)
    if (equal_ignoring_ascii_case(names[i], t)) return static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i < ranks.size() && i < 4; ++i)
    if (equal_ignoring_ascii_case(ranks[i].name, t)) return static_cast<std::uint32_t>(i);
  static const std::array<std::string_view, 4> fixed = {"spectator", "player", "game master", "final boss"};
  for (std::size_t i = 0; i < fixed.size(); ++i)
    if (equal_ignoring_ascii_case(fixed[i], t)) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

std::optional<std::uint64_t> date_from_text(std::string_view text) {
  auto t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  // A plain number is returned unchanged, in the same unit as the milliseconds computed below.
  // "20240115" is therefore such a number and not a day.
  if (all_digits_plus(t)) return plus_number<std::uint64_t>(t);
  if (t.size() < 10) return std::nullopt;
  // A UTF-8 continuation byte here would mean that the first ten bytes end inside a character.
  if (t.size() > 10 && (static_cast<unsigned char>(t[10]) & 0xC0) == 0x80) return std::nullopt;
  // Whatever follows the day is ignored, so "2024-01-15T18:30" gives the start of that day.
  auto day = t.substr(0, 10);
  auto a = day.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = day.find('-', a + 1);
  if (b == std::string_view::npos || day.find('-', b + 1) != std::string_view::npos) return std::nullopt;
  auto y = plus_number<std::uint32_t>(day.substr(0, a));
  auto m = plus_number<std::uint32_t>(day.substr(a + 1, b - a - 1));
  auto d = plus_number<std::uint32_t>(day.substr(b + 1));
  if (!y || !m || !d || *y < 1970 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  // A day past the month's end runs on into the next month.
  const auto days = days_from_civil(*y, *m, 1) + (*d - 1);
  return static_cast<std::uint64_t>(days) * 86'400'000ull;
}

bool has_name(std::span<const std::string> names, std::string_view text) {
  for (const auto& n : names)
    if (equal_ignoring_ascii_case(n, text)) return true;
  return false;
}

}  // namespace korvan::exchange
