/*
 * Writes sheets of text as an xlsx package and reads such a package back into rows of strings.
 * Writing builds the XML parts as text and hands them to the zip writer; the sheet numbers and
 * relationship ids are made in separate functions and have to agree. Reading goes from the
 * workbook through its relationships to each worksheet, with the shared strings loaded first
 * because cells refer to them by index. One Budget is passed through all worksheets, so the limits
 * on rows, cells and text hold for the workbook as a whole. Reading stops at the first failure and
 * returns no partial result.
 */
#include "korvan/server/setup/xlsx.hpp"

#include <algorithm>
#include <charconv>

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/base/utf8_repair.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/setup/xml.hpp"

namespace korvan::xlsx {
namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kNsTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kNsPackageRels = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kNsMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kNsRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

unexpected<server::Error> fail(std::string text) {
  return unexpected(server::Error::refused(std::move(text)));
}
unexpected<server::Error> not_a_workbook() { return fail("not an xlsx workbook"); }

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// Puts the XML declaration in front of the body, so the builders below return only their root
// element.
zip::Entry part(std::string name, const std::string& body) {
  std::string text = std::string(kDecl) + body;
  return {std::move(name), Bytes(text.begin(), text.end()), 0, 0};
}

std::string content_types(std::size_t n) {
  std::string s = cat({"<Types xmlns=\"", kNsTypes,
                       "\"><Default Extension=\"rels\" "
                       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                       "<Override PartName=\"/xl/workbook.xml\" "
                       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                       "<Override PartName=\"/xl/styles.xml\" "
                       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"});
  // The numbers run from 1 and must give the same part names that write() uses and workbook_rels()
  // points to.
  for (std::size_t k = 1; k <= n; ++k)
    s += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(k) +
         ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  return s + "</Types>";
}

std::string package_rels() {
  return cat({"<Relationships xmlns=\"", kNsPackageRels, "\"><Relationship Id=\"rId1\" Type=\"", kNsRels,
              "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
}

std::string workbook(const std::vector<Sheet>& sheets) {
  std::string s = cat({"<workbook xmlns=\"", kNsMain, "\" xmlns:r=\"", kNsRels, "\"><sheets>"});
  for (std::size_t k = 1; k <= sheets.size(); ++k) {
    auto n = std::to_string(k);
    // Sheet k refers to rIdk, which workbook_rels() ties to sheetk.xml. The name comes from the
    // caller, so it is escaped.
    s += "<sheet name=\"" + escape(sheets[k - 1].name) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
  }
  return s + "</sheets></workbook>";
}

std::string workbook_rels(std::size_t count) {
  std::string s = cat({"<Relationships xmlns=\"", kNsPackageRels, "\">"});
  for (std::size_t k = 1; k <= count; ++k) {
    auto n = std::to_string(k);
    s += cat({"<Relationship Id=\"rId", n, "\" Type=\"", kNsRels, "/worksheet\" Target=\"worksheets/sheet", n,
              ".xml\"/>"});
  }
  // Takes the first id after the sheets, so it cannot clash with theirs: three sheets use rId1 to
  // rId3 and the styles rId4.
  return s + cat({"<Relationship Id=\"rId", std::to_string(count + 1), "\" Type=\"", kNsRels,
                  "/styles\" Target=\"styles.xml\"/></Relationships>"});
}

// What matters to worksheet() is the order of cellXfs: index 0 is plain and index 1 uses the bold
// font. The count attributes have to follow when an entry is added.
std::string styles() {
  return cat({"<styleSheet xmlns=\"", kNsMain,
              "\"><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/><sz val=\"11\"/>"
              "<name val=\"Calibri\"/></font></fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/>"
              "</fill><fill><patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border>"
              "<left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf "
              "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs count=\"2\"><xf "
              "numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/><xf numFmtId=\"0\" fontId=\"1\" "
              "fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs></styleSheet>"});
}

// Row 1 is treated as a header: it stays in view through the frozen pane and gets the bold style.
std::string worksheet(const Sheet& sheet) {
  std::string s = cat({"<worksheet xmlns=\"", kNsMain,
                       "\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                       "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews>"});
  std::size_t columns = 0;
  for (const auto& row : sheet.rows) columns = std::max(columns, row.size());
  // Without columns the element is left out altogether, because the format does not allow an empty
  // cols.
  if (columns > 0) {
    s += "<cols>";
    for (std::size_t i = 0; i < columns; ++i) {
      std::size_t widest = 0;
      for (const auto& row : sheet.rows)
        if (i < row.size()) widest = std::max(widest, text::char_count(row[i]));
      // The longest text in characters plus 2, held between 6 and 60: 1 character gives 6, 20 give
      // 22 and 100 give 60.
      const auto width = std::clamp<std::size_t>(widest + 2, 6, 60);
      auto n = std::to_string(i + 1);
      s += "<col min=\"" + n + "\" max=\"" + n + "\" width=\"" + std::to_string(width) + "\" customWidth=\"1\"/>";
    }
    s += "</cols>";
  }
  s += "<sheetData>";
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    auto rn = std::to_string(r + 1);
    s += "<row r=\"" + rn + "\">";
    const auto& row = sheet.rows[r];
    for (std::size_t j = 0; j < row.size(); ++j) {
      // An empty cell can be left out because each written cell carries its own reference; on
      // reading, the gap is padded again.
      if (row[j].empty()) continue;
      // The text stands in the cell itself, so no shared strings part is needed. The space
      // attribute keeps blanks at either end of the text.
      s += "<c r=\"" + column_name(j) + rn + "\" t=\"inlineStr\"" + (r == 0 ? " s=\"1\"" : "") +
           "><is><t xml:space=\"preserve\">" + escape(row[j]) + "</t></is></c>";
    }
    s += "</row>";
  }
  return s + "</sheetData></worksheet>";
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// One optional "+", at least one digit, within 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  // Removed by hand because from_chars does not accept a plus sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be used up, so "12a" and "1.0" are no numbers, and neither is a value
  // too large for 64 bits.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Column letters, any case, as an index from 0; none past the bound.
std::optional<std::size_t> column_index(std::string_view letters) {
  // Counts in base 26 with digits 1 to 26: "A" is 0, "Z" is 25, and "AA" is 1 * 26 + 1 - 1 = 26.
  // The bound is tested at each letter, so a long run cannot overflow. Callers must pass at least
  // one letter, and letters only.
  std::size_t v = 0;
  for (char c : letters) {
    const auto d = static_cast<std::size_t>((c | 0x20) - 'a' + 1);
    v = v * 26 + d;
    if (v > kMaxColumns) return std::nullopt;
  }
  return v - 1;
}

std::string count_text(std::size_t n) { return std::to_string(n); }

unexpected<server::Error> too_many_cells() {
  return fail("the workbook unfolds to more than " + count_text(kMaxCells) + " cells");
}

// Whether a part ends as a whole document does: with the end of the element
// it began with. A part cut short, after its header row say, would otherwise
// read as a shorter sheet, and the import would delete what the cut took.
class Ending {
 public:
  void see(const XmlNode& node) {
    if (auto* s = std::get_if<XmlStart>(&node)) {
      // The first element to start is the root. A later start clears the flag again, so the root's
      // end must be the last tag seen. Empty text has no root and is not whole.
      if (root_.empty()) root_ = s->name;
      closed_ = false;
    } else if (auto* e = std::get_if<XmlEnd>(&node)) {
      closed_ = !root_.empty() && e->name == root_;
    }
  }
  bool whole() const { return closed_; }

 private:
  std::string root_;
  bool closed_ = false;
};

// None past the bound on cells: no sheet could use more.
expected<std::vector<std::string>, server::Error> shared_strings(std::string_view text, bool present) {
  std::vector<std::string> list;
  std::string current;
  // `si` and `t` tell whether the reader is inside an entry and its text; `phonetic` marks reading
  // aids, whose text is not part of the cell.
  bool si = false, t = false, phonetic = false, over = false;
  Ending ending;
  visit_xml(text, [&](XmlNode& node) {
    ending.see(node);
    if (auto* s = std::get_if<XmlStart>(&node)) {
      if (s->name == "si") {
        current.clear();
        si = true;
      } else if (s->name == "t") {
        t = true;
      } else if (s->name == "rPh") {
        phonetic = true;
      }
    } else if (auto* e = std::get_if<XmlEnd>(&node)) {
      if (e->name == "si") {
        // Sets the flag and returns false in one go, which stops the visit.
        if (list.size() >= kMaxCells) return !(over = true);
        // Added even when empty, since cells name strings by position and a dropped entry would
        // shift those after it.
        list.push_back(std::move(current));
        current.clear();
        si = false;
      } else if (e->name == "t") {
        t = false;
      } else if (e->name == "rPh") {
        phonetic = false;
      }
    } else if (si && t && !phonetic) {
      // An entry with several formatted runs has several t elements, which are joined: "Hel" and
      // "lo" become "Hello".
      current += std::get<XmlText>(node).text;
    }
    return true;
  });
  if (over) return too_many_cells();
  // A workbook may do without this part. Its text is then empty, which Ending would not call
  // whole, so the check applies only if the part is there.
  if (present && !ending.whole()) return fail("xl/sharedStrings.xml: damaged");
  return list;
}

// What all sheets of one workbook hold so far, padding included.
struct Budget {
  std::size_t rows = 0;
  std::size_t cells = 0;
  std::size_t text = 0;  // bytes of cell text, each copy of a shared string counted
};

// Turns one worksheet into rows, with skipped rows and cells filled in as empty ones. Limits are
// checked before the memory is taken, so a small file that claims a huge row or column number is
// refused early.
expected<std::vector<std::vector<std::string>>, server::Error> worksheet_rows(std::string_view name, std::string_view text,
                                                                             const std::vector<std::string>& strings,
                                                                             Budget& used) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> current;
  std::size_t column = 0;
  bool v = false, t = false;
  std::optional<server::Error> over;
  std::string type, value;
  Ending ending;
  // Stores the error and yields false, the value that ends the visit; the error is returned after
  // it.
  auto refuse = [&](std::string why) { return over = server::Error::refused(std::move(why)), false; };
  const std::string sheet = "sheet " + std::string(name) + ": ";
  auto too_many_rows = [&] { return refuse(sheet + "more than " + count_text(kMaxRows) + " rows"); };
  auto add_rows = [&](std::size_t n) {
    used.rows += n;
    return used.rows <= kMaxBookRows;
  };
  auto too_many_book_rows = [&] { return refuse("the workbook unfolds to more than " + count_text(kMaxBookRows) + " rows"); };
  visit_xml(text, [&](XmlNode& node) {
    ending.see(node);
    if (auto* s = std::get_if<XmlStart>(&node)) {
      if (s->name == "row") {
        current.clear();
        if (auto* r = attribute(*s, "r")) {
          if (auto n = unsigned_number(*r)) {
            if (*n > kMaxRows) return too_many_rows();
            // Pads the gap in front of a numbered row: with 1 row read and r="5", 3 empty rows are
            // added and this one becomes the fifth at its end tag. A number that is not ahead of
            // the rows read so far is ignored, and the row is simply appended.
            if (*n > 0 && *n - 1 > rows.size()) {
              if (!add_rows(*n - 1 - rows.size())) return too_many_book_rows();
              rows.resize(*n - 1);
            }
          }
        }
        column = 0;
      } else if (s->name == "c") {
        // Only the letters of a reference such as "B7" are used. A cell without letters goes in
        // the column after the previous one.
        if (auto* r = attribute(*s, "r")) {
          std::size_t k = 0;
          while (k < r->size() && (((*r)[k] | 0x20) >= 'a' && ((*r)[k] | 0x20) <= 'z')) ++k;
          if (k > 0) {
            auto index = column_index(std::string_view(*r).substr(0, k));
            if (!index) return refuse(sheet + "a cell past column " + column_name(kMaxColumns - 1));
            column = *index;
          }
        }
        auto* ty = attribute(*s, "t");
        type = ty ? *ty : "n";
        value.clear();
      } else if (s->name == "v") {
        v = true;
      } else if (s->name == "t") {
        t = true;
      }
    } else if (auto* e = std::get_if<XmlEnd>(&node)) {
      if (e->name == "row") {
        if (rows.size() >= kMaxRows) return too_many_rows();
        if (!add_rows(1)) return too_many_book_rows();
        rows.push_back(std::move(current));
        current.clear();
      } else if (e->name == "v") {
        v = false;
      } else if (e->name == "t") {
        t = false;
      } else if (e->name == "c") {
        static const std::string kTrue = "TRUE", kFalse = "FALSE", kEmpty;
        const std::string* cell = &value;
        if (type == "b") {
          cell = trim_white_space(value) == "1" ? &kTrue : &kFalse;
        } else if (type == "s") {
          auto n = unsigned_number(trim_white_space(value));
          // An index that is no number or lies past the list gives an empty cell, not an error.
          cell = n && *n < strings.size() ? &strings[*n] : &kEmpty;
        }
        // Needed besides the check on the reference, because cells without one move the column on
        // by counting.
        if (column >= kMaxColumns) return refuse(sheet + "a cell past column " + column_name(kMaxColumns - 1));
        if (current.size() <= column) {
          // Padding counts as cells: a lone cell in column F of an empty row uses 6. A second cell
          // for the same column uses none and replaces the first.
          used.cells += column + 1 - current.size();
          if (used.cells > kMaxCells) return refuse(too_many_cells().error().text());
          current.resize(column + 1);
        }
        // Counted before the copy: one long shared string named by many cells
        // is refused without being copied that often.
        used.text += cell->size();
        if (used.text > kMaxText)
          return refuse("the workbook unfolds to more than " + count_text(kMaxText >> 20) + " MiB of text");
        // Only the cell's own text may be moved. A shared string has to stay in the list for other
        // cells that name it.
        if (cell == &value)
          current[column] = std::move(value);
        else
          current[column] = *cell;
        ++column;
      }
    } else if (v || t) {
      // Text outside v and t, such as a formula, is dropped.
      value += std::get<XmlText>(node).text;
    }
    return true;
  });
  // Before the check for a whole document: a visit stopped by a limit has not seen the end either
  // and would be reported as damaged.
  if (over) return unexpected(std::move(*over));
  if (!ending.whole()) return fail(sheet + "damaged");
  return rows;
}

}  // namespace

std::string column_name(std::size_t j) {
  std::string out;
  while (true) {
    out.insert(out.begin(), static_cast<char>('A' + j % 26));
    if (j < 26) break;
    // There is no digit for zero in column letters, hence the minus 1: 26 gives "A", then 26 / 26
    // - 1 = 0 gives another "A" in front, so "AA". 701 gives "ZZ".
    j = j / 26 - 1;
  }
  return out;
}

Bytes write(const std::vector<Sheet>& sheets) {
  std::vector<zip::Entry> entries;
  entries.push_back(part("[Content_Types].xml", content_types(sheets.size())));
  entries.push_back(part("_rels/.rels", package_rels()));
  entries.push_back(part("xl/workbook.xml", workbook(sheets)));
  entries.push_back(part("xl/_rels/workbook.xml.rels", workbook_rels(sheets.size())));
  entries.push_back(part("xl/styles.xml", styles()));
  for (std::size_t k = 0; k < sheets.size(); ++k)
    entries.push_back(part("xl/worksheets/sheet" + std::to_string(k + 1) + ".xml", worksheet(sheets[k])));
  return zip::write(entries);
}

// Names are compared without leading slashes and in any ASCII case, and the first match wins. The
// bytes pass through UTF-8 repair before the XML is read.
std::optional<std::string> part_text(const std::vector<zip::Entry>& entries, std::string_view wanted) {
  for (const auto& e : entries) {
    std::string_view name = e.name;
    while (name.starts_with('/')) name.remove_prefix(1);
    if (ascii_equal_ignoring_case(name, wanted)) return utf8::repair(as_chars(e.data));
  }
  return std::nullopt;
}

expected<std::vector<Sheet>, server::Error> read(ByteSpan bytes) {
  auto entries = zip::read(bytes);
  if (!entries) return fail(entries.error().text());
  auto book = part_text(*entries, "xl/workbook.xml");
  if (!book) return not_a_workbook();

  std::vector<std::pair<std::string, std::string>> rels;
  // A missing relationships part gives an empty list, and the first sheet is then reported as
  // missing.
  visit_xml(part_text(*entries, "xl/_rels/workbook.xml.rels").value_or(""), [&](XmlNode& node) {
    auto* s = std::get_if<XmlStart>(&node);
    if (!s || s->name != "Relationship") return true;
    auto* id = attribute(*s, "Id");
    auto* target = attribute(*s, "Target");
    if (id && target) rels.emplace_back(*id, *target);
    return true;
  });
  const auto shared = part_text(*entries, "xl/sharedStrings.xml");
  const auto strings = shared_strings(shared.value_or(""), shared.has_value());
  if (!strings) return unexpected(strings.error());

  std::vector<Sheet> sheets;
  Budget used;
  std::optional<server::Error> failure;
  visit_xml(*book, [&](XmlNode& node) {
    auto* s = std::get_if<XmlStart>(&node);
    if (!s || s->name != "sheet") return true;
    // Checked before the sheet is looked up, so its rows are not read for nothing.
    if (sheets.size() >= kMaxSheets) {
      failure = server::Error::refused("the workbook has more than " + count_text(kMaxSheets) + " sheets");
      return false;
    }
    Sheet sheet;
    if (auto* name = attribute(*s, "name")) sheet.name = *name;
    auto missing = [&] {
      failure = server::Error::refused("sheet " + sheet.name + ": missing");
      return false;
    };
    auto* id = attribute(*s, "id");
    if (!id) return missing();
    auto rel = std::find_if(rels.begin(), rels.end(), [&](auto& r) { return r.first == *id; });
    if (rel == rels.end()) return missing();
    const std::string& target = rel->second;
    // A target with a leading slash counts from the root of the package, others from the
    // workbook's folder: "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml".
    std::string name = target.starts_with('/') ? target.substr(1) : "xl/" + target;
    auto text = part_text(*entries, name);
    if (!text) return missing();
    auto rows = worksheet_rows(sheet.name, *text, *strings, used);
    if (!rows) {
      failure = std::move(rows.error());
      return false;
    }
    sheet.rows = std::move(*rows);
    sheets.push_back(std::move(sheet));
    return true;
  });
  if (failure) return unexpected(std::move(*failure));
  return sheets;
}

}  // namespace korvan::xlsx
