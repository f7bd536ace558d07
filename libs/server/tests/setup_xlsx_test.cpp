// The xlsx workbook: the parts we write byte for byte, what other programs
// make of them, and the workbooks other programs write.
#include <gtest/gtest.h>

#include "korvan/base/zip.hpp"
#include "korvan/server/setup/xlsx.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "setup_tools.hpp"

namespace korvan::test {
namespace {

using xlsx::Sheet;

// A part that is not found fails the test and then reads as empty text, so the caller's comparison
// still runs.
std::string part(const Bytes& book, std::string_view name) {
  auto entries = zip::read(book);
  EXPECT_TRUE(entries);
  auto text = xlsx::part_text(*entries, name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

// A workbook of the given parts, one sheet "S" at worksheets/sheet1.xml
// unless the parts say otherwise.
Bytes book(std::vector<std::pair<std::string, std::string>> parts) {
  // Only the listed parts go in, so a test makes a workbook with a missing part by leaving it out
  // of the list.
  std::vector<zip::Entry> entries;
  for (auto& [name, text] : parts) entries.push_back({name, Bytes(text.begin(), text.end()), 0, 0});
  return zip::write(entries);
}

// This and kRels belong together: the sheet's r:id "rId1" names the relationship, whose target is
// relative to xl/, and so leads to xl/worksheets/sheet1.xml.
const std::string kBook = "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>";
const std::string kRels = "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>";

std::string sheet_xml(std::string_view data) { return "<worksheet><sheetData>" + std::string(data) + "</sheetData></worksheet>"; }

// Puts the data into the one sheet S and gives back its rows. Without shared strings that part is
// absent, not empty. On a failed read the result is no rows, which no caller here expects.
std::vector<std::vector<std::string>> rows_of(std::string_view data, std::string shared = "") {
  std::vector<std::pair<std::string, std::string>> parts = {
      {"xl/workbook.xml", kBook}, {"xl/_rels/workbook.xml.rels", kRels}, {"xl/worksheets/sheet1.xml", sheet_xml(data)}};
  if (!shared.empty()) parts.push_back({"xl/sharedStrings.xml", shared});
  auto r = xlsx::read(book(parts));
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r || r->size() != 1) return {};
  return (*r)[0].rows;
}

// Success becomes the text "(read)", so a table of cases can compare good and bad workbooks in the
// same way.
std::string read_error(const Bytes& b) {
  auto r = xlsx::read(b);
  return r ? "(read)" : r.error().text();
}

TEST(SetupXlsx, FixedPartsHaveTheirLengths) {
  // With no sheets, what remains is the fixed frame of each part. The content types and the
  // workbook take one entry per sheet before their closing tags, which is why those tags are added
  // to the lengths separately.
  auto empty = xlsx::write({});
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  EXPECT_EQ(part(empty, "[Content_Types].xml").size(), 536u + std::string("</Types>").size());
  EXPECT_EQ(part(empty, "_rels/.rels").size(), 296u);
  auto wb = part(empty, "xl/workbook.xml");
  EXPECT_EQ(wb.size(), 218u + std::string("</sheets></workbook>").size());
  EXPECT_TRUE(wb.ends_with("<sheets></sheets></workbook>"));
  auto rels = part(empty, "xl/_rels/workbook.xml.rels");
  // The first 140 bytes are the XML declaration and the root's start tag. The styles relationship
  // takes the id after the last sheet's: rId1 with no sheets here, rId3 with two sheets in
  // SheetPartsWidthsBoldAndRows.
  EXPECT_EQ(rels.substr(140), "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                              "relationships/styles\" Target=\"styles.xml\"/></Relationships>");
  EXPECT_EQ(part(empty, "xl/styles.xml").size(), 738u);
  for (auto name : {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/styles.xml"})
    EXPECT_TRUE(part(empty, name).starts_with(decl)) << name;
  // A workbook without sheets is valid for our reader and gives an empty list, not an error.
  auto r = xlsx::read(empty);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto entries = zip::read(empty);
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[0].name, "[Content_Types].xml");
  EXPECT_EQ((*entries)[4].name, "xl/styles.xml");
}

TEST(SetupXlsx, ColumnNames) {
  struct Case {
    std::size_t j;
    const char* name;
  } cases[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
  // The letters count in base 26 without a zero, so AA follows Z. The cases sit where a letter is
  // added: 25 to 26 and 701 to 702. XFD is 24*676 + 6*26 + 4 = 16384, which counted from zero is
  // 16383, the last column the reader accepts.
  for (auto& c : cases) EXPECT_EQ(xlsx::column_name(c.j), c.name);
}

TEST(SetupXlsx, SheetPartsWidthsBoldAndRows) {
  // 27 columns are needed to get past Z to AA. The second header is longer than the widest column
  // allowed.
  std::vector<std::string> header(27, "h");
  header[1] = std::string(70, 'w');
  header[26] = "last";
  auto b = xlsx::write({Sheet{"One & <Two>", {header, {"abcd", "", "x"}, {"", ""}}}, Sheet{"Empty", {}}});
  auto s1 = part(b, "xl/worksheets/sheet1.xml");
  EXPECT_NE(s1.find("<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"), std::string::npos);
  // Widths follow the longest text but stay between 6, which even empty texts get, and 60, where
  // the header of 70 letters stops.
  EXPECT_NE(s1.find("<col min=\"1\" max=\"1\" width=\"6\" customWidth=\"1\"/>"), std::string::npos);
  EXPECT_NE(s1.find("<col min=\"2\" max=\"2\" width=\"60\" customWidth=\"1\"/>"), std::string::npos);
  EXPECT_NE(s1.find("<c r=\"AA1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">last</t></is></c>"),
            std::string::npos);
  // The empty text in B2 writes no cell, so C2 follows A2 directly and its reference alone says
  // which column it is in. The style s="1" is on the header cells only.
  EXPECT_NE(s1.find("<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">abcd</t></is></c>"
                    "<c r=\"C2\" t=\"inlineStr\">"),
            std::string::npos);
  // A row of empty texts still writes its element, so the rows after it keep their numbers.
  EXPECT_NE(s1.find("<row r=\"3\"></row>"), std::string::npos);
  auto s2 = part(b, "xl/worksheets/sheet2.xml");
  EXPECT_EQ(s2.find("<cols>"), std::string::npos);
  EXPECT_NE(s2.find("<sheetData></sheetData>"), std::string::npos);
  EXPECT_NE(part(b, "xl/workbook.xml").find("<sheet name=\"One &amp; &lt;Two&gt;\" sheetId=\"1\" r:id=\"rId1\"/>"),
            std::string::npos);
  EXPECT_NE(part(b, "xl/_rels/workbook.xml.rels").find("<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/"
                                                       "officeDocument/2006/relationships/styles\""),
            std::string::npos);
  // A row of empty texts still sizes its columns.
  auto s3 = part(xlsx::write({Sheet{"E", {{"", ""}}}}), "xl/worksheets/sheet1.xml");
  EXPECT_NE(s3.find("<cols><col min=\"1\" max=\"1\" width=\"6\" customWidth=\"1\"/><col min=\"2\" max=\"2\" width=\"6\""),
            std::string::npos);
}

TEST(SetupXlsx, WhatWeWriteReadsBack) {
  std::vector<Sheet> in = {Sheet{"Channels", {{"id", "path"}, {"1", "a & <b> \"c\" 'd'"}, {"", "", ""}, {"x\x01y", "\ttab\n"}}},
                           Sheet{"日本", {{"only"}}}};
  // Markup characters, quotes, blank edges and a sheet name outside ASCII must survive the trip.
  // U+0001 is dropped on writing because XML 1.0 cannot hold it, even as a reference; tab and
  // newline are allowed there and come back.
  auto back = xlsx::read(xlsx::write(in));
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].name, "Channels");
  // Control characters are gone and trailing empty cells are not restored.
  std::vector<std::vector<std::string>> want = {{"id", "path"}, {"1", "a & <b> \"c\" 'd'"}, {}, {"xy", "\ttab\n"}};
  EXPECT_EQ((*back)[0].rows, want);
  EXPECT_EQ((*back)[1], in[1]);
}

TEST(SetupXlsx, CellsOfOtherWriters) {
  // Index 1 is split into two runs that join to "rich". The text inside rPh is a reading aid and
  // must not be added to it.
  const std::string shared =
      "<sst><si><t>zero</t></si><si><r><t>ri</t></r><r><rPr><b/></rPr><t>ch</t></r><rPh><t>ignored</t></rPh></si>"
      "<si><t xml:space=\"preserve\"> two </t></si></sst>";
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"shared strings, rich text without its phonetic run",
       "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\" t=\"s\"><v> 2 </v></c>"
       "<c r=\"D1\" t=\"s\"><v>7</v></c><c r=\"E1\" t=\"s\"><v>x</v></c></row>",
       {{"zero", "rich", " two ", "", ""}}},
      {"numbers as written, booleans, cached formulas",
       "<row><c r=\"A1\"><v>1.5E-3</v></c><c r=\"B1\" t=\"b\"><v>1</v></c><c r=\"C1\" t=\"b\"><v>0</v></c>"
       "<c r=\"D1\" t=\"b\"><v>true</v></c><c r=\"E1\" t=\"b\"><v></v></c><c r=\"F1\"><f>1+1</f><v>2</v></c>"
       "<c r=\"G1\" t=\"str\"><f>A1&amp;\"x\"</f><v>0.0015x</v></c></row>",
       {{"1.5E-3", "TRUE", "FALSE", "FALSE", "FALSE", "2", "0.0015x"}}},
      {"rows from r, gaps in columns, cells without references",
       "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>A</t></is></c><c r=\"c3\" t=\"inlineStr\"><is><t>C</t></is></c>"
       "<c t=\"inlineStr\"><is><t>D</t></is></c></row><row><c><v>next</v></c></row>",
       {{}, {}, {"A", "", "C", "D"}, {"next"}}},
      {"white space between elements is no text; inside t it is", "<row>\n <c t=\"inlineStr\">\n <is><t> a </t></is></c></row>",
       {{" a "}}},
      {"character references", "<row><c t=\"inlineStr\"><is><t>&#65;</t></is></c></row>", {{"A"}}},
      {"a cell not closed by its row is dropped", "<row><c><v>1</v></c></row><row><c><v>2</v></c>", {{"1"}}},
  };
  // Cases worth knowing: a shared string index that is out of range (7 of 3) or no number gives an
  // empty cell, not an error. Only "1" is a true boolean, so "true" reads as FALSE. A formula
  // gives its cached value. A cell without a reference goes to the column after the previous one,
  // and a row without r to the line after the previous row. In the last case the root is still
  // closed, so the sheet reads and only the unfinished row is lost.
  for (auto& c : cases) EXPECT_EQ(rows_of(c.data, shared), c.rows) << c.what;
}

TEST(SetupXlsx, PartsInOtherLetterCaseAndTargets) {
  // Part names are compared without regard to letter case and without a leading slash. A target
  // that starts with a slash counts from the archive's root, one without from xl/, and both must
  // lead to the same sheet.
  for (std::string target : {"/xl/worksheets/sheet1.xml", "worksheets/sheet1.xml"}) {
    auto b = book({{"/XL/Workbook.XML", kBook},
                   {"xl/_RELS/workbook.xml.rels",
                    "<Relationships><Relationship Id=\"rId1\" Target=\"" + target + "\"/></Relationships>"},
                   {"Xl/Worksheets/Sheet1.xml", sheet_xml("<row><c><v>1</v></c></row>")}});
    auto r = xlsx::read(b);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].rows, (std::vector<std::vector<std::string>>{{"1"}}));
  }
}

TEST(SetupXlsx, Faults) {
  const auto ws = sheet_xml("");
  struct Case {
    const char* what;
    Bytes bytes;
    const char* text;
  } cases[] = {
      {"no zip", Bytes(30, 'x'), "not a valid xlsx (zip) file"},
      {"an empty archive", zip::write({}), "not an xlsx workbook"},
      {"no workbook part", book({{"xl/worksheets/sheet1.xml", ws}}), "not an xlsx workbook"},
      {"a sheet without id", book({{"xl/workbook.xml", "<sheets><sheet name=\"A\"/></sheets>"}}), "sheet A: missing"},
      {"an id no relationship carries", book({{"xl/workbook.xml", "<sheet name=\"B\" r:id=\"rId9\"/>"}, {"xl/_rels/workbook.xml.rels", kRels}}),
       "sheet B: missing"},
      {"a part that is not there", book({{"xl/workbook.xml", kBook}, {"xl/_rels/workbook.xml.rels", kRels}}), "sheet S: missing"},
      {"a sheet without a name", book({{"xl/workbook.xml", "<sheet/>"}}), "sheet : missing"},
      {"a row past the bound",
       book({{"xl/workbook.xml", kBook}, {"xl/_rels/workbook.xml.rels", kRels},
             {"xl/worksheets/sheet1.xml", sheet_xml("<row r=\"65537\"></row>")}}),
       "sheet S: more than 65536 rows"},
      {"a column past the bound",
       book({{"xl/workbook.xml", kBook}, {"xl/_rels/workbook.xml.rels", kRels},
             {"xl/worksheets/sheet1.xml", sheet_xml("<row><c r=\"XFE1\"><v>1</v></c></row>")}}),
       "sheet S: a cell past column XFD"},
  };
  // A sheet that cannot be followed to its part is reported by its name whichever link is missing:
  // the r:id, the relationship or the part. An unnamed sheet leaves the name blank. Row 65537 is
  // refused though it holds no cell, and XFE is the column right after XFD.
  for (auto& c : cases) EXPECT_EQ(read_error(c.bytes), c.text) << c.what;

  // The last row and column themselves are allowed.
  auto edge = rows_of("<row r=\"65536\"><c r=\"XFD65536\"><v>1</v></c></row>");
  // Jumping straight to the last row creates the 65,535 rows before it, but they stay without
  // cells. Filled to full width, they would be far past the bound on cells.
  ASSERT_EQ(edge.size(), 65536u);
  EXPECT_EQ(edge.back().size(), 16384u);

  // Cells put in between count toward the bound: 65 rows of 16,384 cells pass, 65 more do not.
  std::string many;
  // 64 rows of 16,384 cells are 1,048,576 cells, exactly the bound, and pass. The line after the
  // check doubles the text and adds one row, so 129 rows are read and refused.
  for (int i = 0; i < 64; ++i) many += "<row><c r=\"XFD1\"><v>1</v></c></row>";
  EXPECT_EQ(rows_of(many).size(), 64u);
  many += many + "<row><c r=\"XFD1\"><v>1</v></c></row>";
  EXPECT_EQ(read_error(book({{"xl/workbook.xml", kBook}, {"xl/_rels/workbook.xml.rels", kRels},
                             {"xl/worksheets/sheet1.xml", sheet_xml(many)}})),
            "the workbook unfolds to more than 1048576 cells");
}

// Small files that would unfold to gigabytes are refused early, each with a
// text that says which bound they passed.
TEST(SetupXlsx, WhatAWorkbookUnfoldsToIsBounded) {
  std::vector<std::pair<std::string, std::string>> base = {{"xl/workbook.xml", kBook}, {"xl/_rels/workbook.xml.rels", kRels}};
  // Copies base on each call and sees it by reference, so the later changes to base[0].second, the
  // workbook part, apply to the calls that follow them.
  auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    auto parts = base;
    parts.insert(parts.end(), more.begin(), more.end());
    return book(parts);
  };
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // One 4 MiB shared string named by 17 cells: 68 MiB of text from a file of kilobytes.
  auto shared = with({{"xl/sharedStrings.xml", "<sst><si><t>" + std::string(4u << 20, 'x') + "</t></si></sst>"},
                      {"xl/worksheets/sheet1.xml", sheet_xml("<row>" + repeat("<c t=\"s\"><v>0</v></c>", 17) + "</row>")}});
  // The small archive shows that its size alone says nothing about the result. The text counts
  // once for each cell that names it, not once per shared string: 16 cells would come to 64 MiB,
  // and the 17th goes past it.
  EXPECT_LT(shared.size(), 64u << 10);
  EXPECT_EQ(read_error(shared), "the workbook unfolds to more than 64 MiB of text");
  // 1,048,575 rows of one cell each, in well under a megabyte.
  auto tall = with({{"xl/worksheets/sheet1.xml", sheet_xml(repeat("<row><c><v>1</v></c></row>", 1'048'575))}});
  EXPECT_LT(tall.size(), 1u << 20);
  // There is one cell less here than the 1,048,576 allowed, so the bound on rows has to answer.
  EXPECT_EQ(read_error(tall), "sheet S: more than 65536 rows");
  // Five sheets that each reach the last row, all from the same part.
  std::string five = "<workbook><sheets>";
  for (int i = 0; i < 5; ++i) five += "<sheet name=\"S" + std::to_string(i) + "\" r:id=\"rId1\"/>";
  base[0].second = five + "</sheets></workbook>";
  // Each sheet stays within its own limit of 65,536 rows, but together they have 327,680, above
  // 262,144. The rows hold no cells, so neither the cell nor the text bound would stop them.
  // Sharing one part does not help, as its rows count again for every sheet.
  EXPECT_EQ(read_error(with({{"xl/worksheets/sheet1.xml", sheet_xml("<row r=\"65536\"></row>")}})),
            "the workbook unfolds to more than 262144 rows");
  base[0].second = "<workbook>" + repeat("<sheet name=\"S\" r:id=\"rId1\"/>", 65) + "</workbook>";
  EXPECT_EQ(read_error(with({{"xl/worksheets/sheet1.xml", sheet_xml("")}})), "the workbook has more than 64 sheets");
}

// A part that does not end with the end of its first element was cut short:
// read as it stands, a sheet cut after its header row would say "no rows".
TEST(SetupXlsx, APartCutShortIsDamaged) {
  auto whole = xlsx::write({Sheet{"Channels", {{"id", "path"}, {"2", "Games"}, {"3", "Quiet"}}}});
  auto entries = zip::read(whole);
  ASSERT_TRUE(entries);
  auto sheet = part(whole, "xl/worksheets/sheet1.xml");
  // Six is the length of "</row>", so this is the position just after the header row. Three
  // characters more ends inside the next row's start tag.
  const auto header_end = sheet.find("</row>") + 6;
  // Replaces one part and packs the archive again, so the zip itself stays valid and the damage
  // lies in the XML alone. The last two cases of the table, which read well, prove that.
  auto cut = [&](std::string part_name, std::string text) {
    auto copy = *entries;
    for (auto& e : copy)
      if (e.name == part_name) e.data = Bytes(text.begin(), text.end());
    return read_error(zip::write(copy));
  };
  struct Case {
    const char* what;
    std::string part, text, error;
  } cases[] = {
      {"after the header row", "xl/worksheets/sheet1.xml", sheet.substr(0, header_end), "sheet Channels: damaged"},
      {"inside a tag", "xl/worksheets/sheet1.xml", sheet.substr(0, header_end + 3), "sheet Channels: damaged"},
      {"before the root's end", "xl/worksheets/sheet1.xml", sheet.substr(0, sheet.size() - 3), "sheet Channels: damaged"},
      {"an empty part", "xl/worksheets/sheet1.xml", "", "sheet Channels: damaged"},
      {"the whole part", "xl/worksheets/sheet1.xml", sheet, "(read)"},
      {"white space after the end", "xl/worksheets/sheet1.xml", sheet + "\r\n", "(read)"},
  };
  // A cut sheet is refused even where it ends cleanly between two rows, because the root's end tag
  // is missing. White space after that tag is no damage.
  for (auto& c : cases) EXPECT_EQ(cut(c.part, c.text), c.error) << c.what;

  // Shared strings cut short would leave cells empty.
  const std::string strings = "<sst><si><t>Games</t></si><si><t>Quiet</t></si></sst>";
  // The first 30 characters end right after the second <si>, so the string that the cell names by
  // index 1 is lost. The message names the part and not a sheet, since the strings belong to the
  // whole workbook.
  for (auto [text, error] : {std::pair<std::string, std::string>{strings, "(read)"},
                             {strings.substr(0, 30), "xl/sharedStrings.xml: damaged"}})
    EXPECT_EQ(read_error(book({{"xl/workbook.xml", kBook},
                               {"xl/_rels/workbook.xml.rels", kRels},
                               {"xl/sharedStrings.xml", text},
                               {"xl/worksheets/sheet1.xml", sheet_xml("<row><c t=\"s\"><v>1</v></c></row>")}})),
              error);
}

// --- other programs ------------------------------------------------------------------

std::vector<Sheet> sample_sheets() {
  // Empty cells stand at the start and end of a row, next to letters outside ASCII and characters
  // that XML must escape. The tests below spell out these texts in what they expect, so a change
  // here means changing them too.
  return {Sheet{"Channels", {{"id", "path", "password"}, {"2", "Game 1/Team A", "yes"}, {"", "Ünïcode & <co>", ""}}},
          Sheet{"Roles", {{"kind", "id", "name"}, {"rank", "0", "Spectator"}}}};
}

TEST(SetupXlsx, EveryPartIsWellFormedXml) {
  KORVAN_NEED_TOOL(std::filesystem::exists("/usr/bin/xmllint"), "xmllint");
  TempDir dir;
  auto entries = zip::read(xlsx::write(sample_sheets()));
  ASSERT_TRUE(entries);
  // The parts are checked one at a time through the same file, which is overwritten for each.
  // Error output is joined to the result so that a failure shows what xmllint said.
  for (auto& e : *entries) {
    auto p = dir.path() / "part.xml";
    write_bytes(p, e.data);
    int status = -1;
    auto out = shell("xmllint --noout '" + p.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << e.name << ": " << out;
  }
}

TEST(SetupXlsx, OpenpyxlReadsOurs) {
  KORVAN_NEED_TOOL(have_python_module("openpyxl"), "python3-openpyxl");
  TempDir dir;
  auto p = dir.path() / "ours.xlsx";
  write_bytes(p, xlsx::write(sample_sheets()));
  int status = -1;
  // The script stands in single quotes for the shell, so it may use only double quotes inside.
  // Error output is thrown away because the whole output is compared, and a warning from Python
  // would break the match.
  auto out = shell("/usr/bin/python3 -c '\n"
                   "import sys, openpyxl\n"
                   "wb = openpyxl.load_workbook(sys.argv[1])\n"
                   "for ws in wb.worksheets:\n"
                   "  print(ws.title, ws.freeze_panes, ws[\"A1\"].font.b, ws[\"A2\"].font.b)\n"
                   "  for row in ws.iter_rows(values_only=True): print(\"|\".join(\"\" if v is None else v for v in row))\n"
                   "' '" + p.string() + "' 2>/dev/null",
                   &status);
  EXPECT_EQ(status, 0) << out;
  // "A2" is the frozen pane below the header, and True and False say that A1 is bold and A2 is
  // not. Cells we left out come back as None and are printed as empty.
  EXPECT_EQ(out,
            "Channels A2 True False\n"
            "id|path|password\n2|Game 1/Team A|yes\n|Ünïcode & <co>|\n"
            "Roles A2 True False\n"
            "kind|id|name\nrank|0|Spectator\n");
}

TEST(SetupXlsx, WeReadOpenpyxlWorkbooks) {
  KORVAN_NEED_TOOL(have_python_module("openpyxl"), "python3-openpyxl");
  TempDir dir;
  auto p = dir.path() / "theirs.xlsx";
  int status = -1;
  // The far cell E5 leaves row 4 missing and four columns before it empty; the reader has to fill
  // both gaps. Here error output is kept, as it is only shown when the script fails.
  auto out = shell("/usr/bin/python3 -c '\n"
                   "import sys, openpyxl\n"
                   "wb = openpyxl.Workbook()\n"
                   "ws = wb.active\n"
                   "ws.title = \"Members\"\n"
                   "ws.append([\"fingerprint\", \"name\", \"rank\"])\n"
                   "ws.append([\"ABC\", \"Zoë\", 2])\n"
                   "ws.append([True, False, 1.5])\n"
                   "ws[\"E5\"] = \"far\"\n"
                   "wb.create_sheet(\"Second\")[\"B2\"] = \"b2\"\n"
                   "wb.save(sys.argv[1])\n"
                   "' '" + p.string() + "' 2>&1",
                   &status);
  ASSERT_EQ(status, 0) << out;
  auto r = xlsx::read(read_bytes(p));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "Members");
  // Numbers come back as they are written in the file, "2" and "1.5", and booleans as TRUE and
  // FALSE.
  std::vector<std::vector<std::string>> want = {
      {"fingerprint", "name", "rank"}, {"ABC", "Zoë", "2"}, {"TRUE", "FALSE", "1.5"}, {}, {"", "", "", "", "far"}};
  EXPECT_EQ((*r)[0].rows, want);
  EXPECT_EQ((*r)[1].rows, (std::vector<std::vector<std::string>>{{}, {"", "b2"}}));
}

// Headless LibreOffice with a profile of its own in the test's folder.
std::string libreoffice(const std::filesystem::path& dir, const std::string& args) {
  // Having HOME and the profile in the test's folder keeps a LibreOffice that is already running,
  // or the user's settings, out of the result. The timeout turns a hang into a failed status.
  // Files are named relative to the folder, and the converted ones land there too.
  int status = -1;
  auto out = shell("cd '" + dir.string() + "' && HOME='" + dir.string() + "' timeout 300 " + soffice() +
                       " -env:UserInstallation=file://" + dir.string() + "/profile --headless --norestore " + args +
                       " 2>&1",
                   &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// One profile for both ways: its first start is the slow part.
TEST(SetupXlsx, LibreOfficeBothWays) {
  KORVAN_NEED_TOOL(!soffice().empty(), "LibreOffice (libreoffice-calc-nogui)");
  TempDir dir;
  // Only the first sheet is written, since a CSV file holds a single table.
  write_bytes(dir.path() / "ours.xlsx", xlsx::write({sample_sheets()[0]}));
  // The stream is a temporary, so the file is closed at the end of this statement and complete
  // before LibreOffice reads it.
  std::ofstream(dir.path() / "theirs.csv") << "path,min_role,n\nGame 1,Player,42\n\"a, b\",,TRUE\n";
  libreoffice(dir.path(), "--convert-to csv:\"Text - txt - csv (StarCalc)\":44,34,76 ours.xlsx");
  libreoffice(dir.path(), "--convert-to xlsx theirs.csv");

  auto csv = read_bytes(dir.path() / "ours.csv");
  EXPECT_EQ(std::string(as_chars(csv)), "id,path,password\n2,Game 1/Team A,yes\n,Ünïcode & <co>,\n");

  auto r = xlsx::read(read_bytes(dir.path() / "theirs.xlsx"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  // The quoted "a, b" must stay one cell and the empty field after it must keep its column.
  // LibreOffice may store 42 and TRUE as typed values, and they still have to read as the text of
  // the CSV.
  std::vector<std::vector<std::string>> want = {{"path", "min_role", "n"}, {"Game 1", "Player", "42"}, {"a, b", "", "TRUE"}};
  EXPECT_EQ((*r)[0].rows, want);
}

}  // namespace
}  // namespace korvan::test
