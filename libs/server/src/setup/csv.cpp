#include "korvan/server/setup/csv.hpp"

#include "korvan/base/utf8.hpp"

namespace korvan::csv {
namespace {

bool needs_quotes(std::string_view cell) {
  if (cell.find_first_of("\n\r\",;") != std::string_view::npos) return true;
  return !cell.empty() && (cell.front() == ' ' || cell.back() == ' ');
}

// A spreadsheet takes a cell that begins so for a formula. Written behind an
// apostrophe it stays text; the reader takes the apostrophe off again, and
// one before a cell that itself begins with such an apostrophe, so that every
// cell reads back as written.
bool starts_formula(std::string_view cell) {
  return !cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos;
}
bool guarded(std::string_view cell) {
  return cell.size() > 1 && cell.front() == '\'' && (cell[1] == '\'' || starts_formula(cell.substr(1)));
}
std::string unguarded(std::string cell) {
  if (guarded(cell)) cell.erase(0, 1);
  return cell;
}

unexpected<server::Error> fail(std::string text) {
  return unexpected(server::Error::refused(std::move(text)));
}

}  // namespace

std::string write(const Table& table) {
  std::string out = "\xEF\xBB\xBF";
  for (const auto& row : table) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      const std::string cell = starts_formula(row[i]) || guarded(row[i]) ? "'" + row[i] : row[i];
      if (!needs_quotes(cell)) {
        out += cell;
        continue;
      }
      out += '"';
      for (char ch : cell) {
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
    }
    out += "\r\n";
  }
  return out;
}

expected<Table, server::Error> read(std::string_view text) {
  if (!valid_utf8(text)) return fail("CSV must be UTF-8");
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  // The separator is the more frequent of ";" and "," on the first line.
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::size_t semis = 0, commas = 0;
  for (char ch : first) {
    semis += ch == ';';
    commas += ch == ',';
  }
  const char sep = semis > commas ? ';' : ',';

  Table table;
  Row row;
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch != '"') {
        cell += ch;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else {
        quoted = false;  // the next character is read as outside quotes
      }
      continue;
    }
    if (ch == '"' && cell.empty()) {
      quoted = true;
    } else if (ch == sep) {
      row.push_back(unguarded(std::move(cell)));
      cell.clear();
    } else if (ch == '\n') {
      row.push_back(unguarded(std::move(cell)));
      cell.clear();
      table.push_back(std::move(row));
      row.clear();
    } else if (ch != '\r') {
      cell += ch;
    }
  }
  if (quoted) return fail("CSV: a quoted cell is not closed");
  if (!cell.empty() || !row.empty()) {
    row.push_back(unguarded(std::move(cell)));
    table.push_back(std::move(row));
  }
  return table;
}

}  // namespace korvan::csv
