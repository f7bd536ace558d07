// Setup files: the three kinds written and read back, the sheets reader,
// the cell readers and the client's reader of a setup document.
#include <gtest/gtest.h>

#include "korvan/base/json.hpp"
#include "korvan/server/setup/csv.hpp"
#include "korvan/server/setup/document.hpp"
#include "korvan/server/setup/files.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::test {
namespace {

using namespace server::records;
using Doc = server::records::Setup;
using exchange::FileKind;
using exchange::Sheet;
using proto::Right;
using proto::Rights;

// The cells are picked to strain the formats: a comma with quotes, a semicolon inside a title,
// letters beyond ASCII, an absent id and an empty list. Each row number is 0, the value of a row
// that was not read from a sheet.
Doc full_setup() {
  Doc s;
  s.channels = std::vector<ChannelRow>{{7, "Game 1/Team A", "yes", "Player", {"Mods", "DJ"}, 0},
                                       {std::nullopt, "Lounge, \"quoted\"", "", "", {}, 0}};
  s.roles = std::vector<RoleRow>{{"rank", 0, "Spectator", "#9F9BA8", Rights{}.with(Right::speak), 0},
                                 {"custom", 4, "Mods", "#7EE787",
                                  Rights{}.with(Right::kick).with(Right::switch_channel).with(Right::medals), 0}};
  s.members = std::vector<MemberRow>{{"ABCDEF", "Zoë", "Game Master", {"Mods"}, 0}};
  s.medals = std::vector<MedalRow>{{3, "ABCDEF", "Zoë", "Winner", "trophy", "Cup; 2024", "2024-05-01", "Ann", 0}};
  return s;
}

// What a sheet gives back: row numbers from 2, and no administer.
Doc numbered(Doc s) {
  for (auto* part : {&s.channels}) {
    std::uint64_t n = 2;
    if (*part) for (auto& r : **part) r.row = n++;
  }
  // The count goes back to 2 before each part, because each part has its own sheet and the header
  // takes row 1. Going on from the previous part would expect wrong numbers.
  std::uint64_t n = 2;
  if (s.roles)
    for (auto& r : *s.roles) r.row = n++;
  n = 2;
  if (s.members)
    for (auto& r : *s.members) r.row = n++;
  n = 2;
  if (s.medals)
    for (auto& r : *s.medals) r.row = n++;
  return s;
}

// Gathers the parts of several files into one document, as a CSV export spreads them over one file
// per part. The first file that fails ends the loop and its error is returned, without the parts
// read so far.
expected<Doc, server::Error> read_all(const std::vector<std::pair<std::string, Bytes>>& files, FileKind kind) {
  Doc out;
  for (auto& [name, bytes] : files) {
    auto one = exchange::read_file(bytes, kind, name);
    if (!one) return one;
    // The test is for presence, not for rows: a part that is there but empty is carried over, and
    // an absent part leaves what an earlier file supplied. If two files bring the same part, the
    // later one wins.
    if (one->channels) out.channels = one->channels;
    if (one->roles) out.roles = one->roles;
    if (one->members) out.members = one->members;
    if (one->medals) out.medals = one->medals;
  }
  return out;
}

TEST(SetupFiles, EachKindRoundTrips) {
  // Only this copy is given administer, on the line below. The sheet expectation is built from a
  // fresh fixture, so it already lacks that right.
  auto in = full_setup();
  (*in.roles)[1].rights = (*in.roles)[1].rights.with(Right::administer);
  auto through_sheets = numbered(full_setup());

  auto json = exchange::write_file(in, FileKind::Json, "setup");
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0].first, "setup.json");
  auto back = read_all(json, FileKind::Json);
  ASSERT_TRUE(back) << back.error().text();
  // Row numbers stay 0 after JSON, so the plain input is the expectation here and not the numbered
  // one.
  EXPECT_EQ(*back, in) << "JSON keeps administer";

  auto book = exchange::write_file(in, FileKind::Xlsx, "setup");
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].first, "setup.xlsx");
  back = read_all(book, FileKind::Xlsx);
  ASSERT_TRUE(back) << back.error().text();
  // Equality needs both effects of a sheet at once: rows counted from 2, and the administer right
  // gone from the second role.
  EXPECT_EQ(*back, through_sheets) << "a sheet loses administer";

  auto csvs = exchange::write_file(in, FileKind::Csv, "setup");
  std::vector<std::string> names;
  for (auto& f : csvs) names.push_back(f.first);
  // CSV gives one file per part that is present, the part's name joined to the base name with a
  // hyphen, in the order channels, roles, members, medals.
  EXPECT_EQ(names, (std::vector<std::string>{"setup-channels.csv", "setup-roles.csv", "setup-members.csv", "setup-medals.csv"}));
  back = read_all(csvs, FileKind::Csv);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, through_sheets);
}

// An absent part and an empty one mean different things and must stay apart in all three formats.
// Absent means no file, no key and no sheet; empty means a header row or an empty array.
TEST(SetupFiles, AbsentAndEmptyParts) {
  Doc none;
  EXPECT_TRUE(exchange::write_file(none, FileKind::Csv, "s").empty());
  auto j = exchange::write_file(none, FileKind::Json, "s");
  // JSON still writes its one file for a document without parts, whereas CSV has nothing to write
  // and returns no files.
  EXPECT_EQ(std::string(as_chars(j[0].second)), "{}");
  EXPECT_TRUE(exchange::sheets(none).empty());

  Doc empty;
  empty.roles = std::vector<RoleRow>{};
  auto csv = exchange::write_file(empty, FileKind::Csv, "s");
  ASSERT_EQ(csv.size(), 1u);
  EXPECT_EQ(csv[0].first, "s-roles.csv");
  // For the two sheet formats the header row alone has to tell the reader which part this is.
  // Without it the empty list would not come back as a list.
  for (auto kind : {FileKind::Csv, FileKind::Xlsx, FileKind::Json}) {
    auto files = exchange::write_file(empty, kind, "s");
    auto back = read_all(files, kind);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, empty);
  }
  auto json = exchange::write_file(empty, FileKind::Json, "s");
  // Pins the layout byte for byte: two spaces of indent and no line feed at the end.
  EXPECT_EQ(std::string(as_chars(json[0].second)), "{\n  \"roles\": []\n}");
  auto sheet = exchange::sheets(empty);
  ASSERT_EQ(sheet.size(), 1u);
  EXPECT_EQ(sheet[0].rows.size(), 1u);
  // There are 19 rights, and administer has no column, which leaves 18. Kind, id, name and color
  // bring the header to 22, so a new right with a column changes this number.
  EXPECT_EQ(sheet[0].rows[0].size(), 22u);
}

TEST(SetupFiles, SheetCells) {
  Doc s;
  s.channels = std::vector<ChannelRow>{{std::nullopt, "A", "", "", {"x", "y"}, 0}};
  auto sh = exchange::sheets(s);
  // Index 1 is the first data row, since index 0 holds the header. An absent id becomes an empty
  // cell and the list is joined with a comma and a space, which the sheets reader splits again.
  EXPECT_EQ(sh[0].rows[1], (std::vector<std::string>{"", "A", "", "", "x, y"}));
  auto json = std::string(as_chars(exchange::write_file(s, FileKind::Json, "s")[0].second));
  // An absent id is written out as null, but a row number of 0 leaves no key at all.
  EXPECT_NE(json.find("\"id\": null"), std::string::npos);
  EXPECT_EQ(json.find("\"row\""), std::string::npos);
}

TEST(SetupFiles, ReadFaults) {
  // The file name shows up only in the "not recognised" message; the format errors are passed on
  // without it.
  auto read = [](std::string_view bytes, FileKind kind, std::string_view name = "list.csv") {
    auto r = exchange::read_file(as_bytes(bytes), kind, name);
    return r ? std::string("(read)") : r.error().text();
  };
  // Columns count from 1: the opening bracket is character 11, so the closing brace found in place
  // of a value is character 12.
  EXPECT_EQ(read("{\"roles\": [}", FileKind::Json), "JSON: expected value at line 1 column 12");
  EXPECT_EQ(read("\"x", FileKind::Csv), "CSV: a quoted cell is not closed");
  EXPECT_EQ(read("a\xFF", FileKind::Csv), "CSV must be UTF-8");
  EXPECT_EQ(read("name,colour\nx,y\n", FileKind::Csv), "list.csv: not recognised (the first row must have path, kind or fingerprint)");
  // These two letters do begin a zip file, so a check of the signature's start alone would let
  // this input pass.
  EXPECT_EQ(read("PK", FileKind::Xlsx), "not a valid xlsx (zip) file");

  // Header cells are trimmed and compared without regard to case, and columns may stand in any
  // order. Only the ends of a cell are trimmed, so "ab cd" keeps its inner space: the form of a
  // fingerprint is not checked at this stage.
  auto members = exchange::read_file(as_bytes("Name, Fingerprint \nAnn,ab cd\n"), FileKind::Csv, "list.csv");
  ASSERT_TRUE(members);
  EXPECT_FALSE(members->channels || members->roles || members->medals);
  ASSERT_TRUE(members->members);
  EXPECT_EQ(*members->members, (std::vector<MemberRow>{{"ab cd", "Ann", "", {}, 2}}));

  auto json = exchange::read_file(as_bytes(R"({"roles": null, "other": 1})"), FileKind::Json, "x.json");
  ASSERT_TRUE(json);
  // A part that is null counts as absent, and an unknown key is passed over without an error.
  EXPECT_EQ(*json, Doc{});

  // Rows count records, not lines.
  auto quoted = exchange::read_file(as_bytes("path\n\"a\nb\"\nc\n"), FileKind::Csv, "c.csv");
  ASSERT_TRUE(quoted);
  // The header is record 1 and the quoted cell with its line feed is record 2, so c is row 3
  // although it stands on the fourth line of the file.
  EXPECT_EQ((*quoted->channels)[1].row, 3u);
}

// The kind comes from the ending after the last dot of the file name, in any case. A dot in a
// folder name does not count, nor does a name that is nothing but the ending, such as ".json". The
// accented letter in "a.jsón" shows that the ending must match exactly apart from case.
TEST(SetupFiles, FileKinds) {
  struct Case {
    const char* path;
    std::optional<FileKind> kind;
  } cases[] = {{"setup.xlsx", FileKind::Xlsx}, {"/tmp/a.b/Doc.XLSX", FileKind::Xlsx}, {"x.CsV", FileKind::Csv},
               {"C:\\Users\\a\\s.json", FileKind::Json}, {"a.json.txt", std::nullopt}, {".json", std::nullopt},
               {"..", std::nullopt}, {"dir/", std::nullopt}, {"json", std::nullopt}, {"a.jsón", std::nullopt},
               {"a..csv", FileKind::Csv}, {"", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(exchange::file_kind(c.path), c.kind) << c.path;
}

// --- the sheets reader ---------------------------------------------------------------

std::string sheets_error(const std::vector<Sheet>& sheets) {
  // The reader gathers the problems of all sheets into one text with a line for each, so a test
  // compares the whole list at once.
  auto r = exchange::from_sheets(sheets);
  return r ? "(read)" : r.error().text();
}

TEST(SetupFiles, FromSheetsRecognisesAndReads) {
  // A sheet without rows is skipped, and sheet c replaces the channels of sheet first. A path
  // column makes c a channel sheet although it also has a kind column; likewise title beside
  // fingerprint makes m a medal sheet. Of two path columns the first counts.
  auto r = exchange::from_sheets({
      Sheet{"empty", {}},
      Sheet{"first", {{" PATH "}, {"old"}}},
      Sheet{"c", {{"id", "Path", "kind", "only_for", "path"}, {"+12", " Game 1 ", "x", "Admin; ,Crew,,Helpers ", "second"},
                  {"", " ", ""}, {"012", "B"}}},
      Sheet{"r", {{"Kind", "name", "speak", "kick", "ban", "admit", "bot", "move", "medals", "invite", "", "color"},
                  {" CUSTOM ", "DJ", "X", "Ja", "TRUE", "Waar", "\u2713", "0", "no", "", "", "#abc"},
                  {"rank", "P", "\u2714", "false", "y", "on", "1", "j", "yes", "x"}}},
      Sheet{"m", {{"title", "fingerprint", "icon", "date"}, {"Cup", " ab ", "TROPHY", "2024-01-01"}}},
      Sheet{"p", {{"Fingerprint", "custom_roles"}, {"AB", "a;b"}}},
  });
  ASSERT_TRUE(r) << r.error().text();
  // The blank row is skipped but still counted, so B is row 4. Both "+12" and "012" read as 12,
  // and the repeated id is not refused here. Splitting only_for at commas and semicolons drops the
  // blank pieces and leaves three names.
  EXPECT_EQ(*r->channels, (std::vector<ChannelRow>{{12, "Game 1", "", "", {"Admin", "Crew", "Helpers"}, 2},
                                                   {12, "B", "", "", {}, 4}}));
  ASSERT_EQ(r->roles->size(), 2u);
  // X, Ja, TRUE, Waar and the check mark all grant a right; 0, no and an empty cell do not. Kind
  // is trimmed and put in lower case, while the name keeps its case. The column with an empty
  // header is ignored.
  EXPECT_EQ((*r->roles)[0], (RoleRow{"custom", std::nullopt, "DJ", "#abc",
                                     Rights{}.with(Right::speak).with(Right::kick).with(Right::ban).with(Right::admit).with(Right::bot),
                                     2}));
  // This row ends before the color column, and missing cells read as empty. Kick is the one right
  // withheld, by the word false.
  EXPECT_EQ((*r->roles)[1].rights, Rights{}.with(Right::speak).with(Right::ban).with(Right::admit).with(Right::bot)
                                       .with(Right::move).with(Right::medals).with(Right::invite));
  EXPECT_EQ(*r->medals, (std::vector<MedalRow>{{std::nullopt, "ab", "", "Cup", "trophy", "", "2024-01-01", "", 2}}));
  EXPECT_EQ(*r->members, (std::vector<MemberRow>{{"AB", "", "", {"a", "b"}, 2}}));
}

TEST(SetupFiles, FromSheetsProblems) {
  // Title alone does not identify a sheet: it needs the fingerprint column next to it, as in the
  // medal sheet above.
  EXPECT_EQ(sheets_error({Sheet{"t", {{"title"}}}}), "t: not recognised (the first row must have path, kind or fingerprint)");
  // Administer is refused like any unknown name, so a sheet cannot grant it. The check goes on
  // after the first problem and into the next sheet, and the messages quote the header trimmed and
  // in lower case.
  EXPECT_EQ(sheets_error({Sheet{"R", {{"kind", "Administer", " fly "}}}, Sheet{"S", {{"kind", "speak", "walk"}}}}),
            "R: unknown right column \"administer\"\nR: unknown right column \"fly\"\nS: unknown right column \"walk\"");
  // An id must fit 32 bits without a sign: 4294967295 in row 7 passes and one more in row 6 fails.
  // A lone plus has no digits and is refused, although "+12" is a valid id.
  EXPECT_EQ(sheets_error({Sheet{"C", {{"path", "id"}, {"a", "-1"}, {"b", "1.5"}, {"c", "12a"}, {"d", "+"}, {"e", "4294967296"},
                                      {"f", "4294967295"}}}}),
            "C row 2: id must be a number\nC row 3: id must be a number\nC row 4: id must be a number\n"
            "C row 5: id must be a number\nC row 6: id must be a number");
  // A later sheet of a part replaces an earlier one.
  auto r = exchange::from_sheets({Sheet{"a", {{"path"}, {"one"}}}, Sheet{"b", {{"path"}, {"two"}}}});
  // Guards the dereference on the next line, which a failed read could not satisfy.
  ASSERT_TRUE(r);
  EXPECT_EQ((*r->channels)[0].path, "two");
}

// --- cell readers ------------------------------------------------------------------

TEST(SetupFiles, RankFromText) {
  // The index in this list is the rank, from 0 to 3. The cases "spectator" and "FINAL BOSS" match
  // none of these names yet give 0 and 3, so names from outside the list are tried as well. Blank
  // text means rank 0, while a number past 3 or too long for an integer gives nothing.
  const std::vector<std::string> names = {"Watcher", "Player", "Game Master", "Boss"};
  const auto ranks = store::default_ranks();
  struct Case {
    const char* text;
    std::optional<std::uint32_t> rank;
  } cases[] = {{" Game Master ", 2}, {"2", 2}, {"+2", 2}, {"", 0}, {"  ", 0}, {"4", std::nullopt},
               {"-1", std::nullopt}, {"owner", std::nullopt}, {"+", std::nullopt}, {"watcher", 0},
               {"spectator", 0}, {"FINAL BOSS", 3}, {"boss", 3}, {"99999999999999999999", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(exchange::rank_from_text(names, ranks, c.text), c.rank) << c.text;
  // The word "owner" was refused above, but once a rank bears that name it is found like any
  // other, here at index 3.
  const std::vector<std::string> owner = {"a", "b", "c", "Owner"};
  EXPECT_EQ(exchange::rank_from_text(owner, ranks, "owner"), 3u);
}

TEST(SetupFiles, DateFromText) {
  // Midnight UTC of 2024-05-01 in milliseconds: 19844 days after 1970-01-01, times 86400000.
  const std::uint64_t may1 = 1714521600000ull;
  // Days up to 31 are accepted for any month and roll over: 2024-04-31 becomes 1 May, and
  // 2024-02-30 becomes 1 March, since that February has 29 days. Whatever follows the tenth
  // character is ignored, so a time of day is lost. A bare number is taken as milliseconds. Dates
  // before 1970 give nothing, as the result is unsigned.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  } cases[] = {{"2024-05-01", may1},          {" 2024-05-01T10:00 ", may1},  {"2024-04-31", may1},
               {"2024-02-30", 1709251200000ull}, {"1970-01-01", 0},         {"+2024-5-01", may1},
               {"1714521600000", may1},      {"+5", 5},                     {"1969-12-31", std::nullopt},
               {"2024-13-01", std::nullopt}, {"24-05-01", std::nullopt},    {"2024-5-1", std::nullopt},
               {"2024-05-00", std::nullopt}, {"2024-05-32", std::nullopt},  {"10000-01-01", std::nullopt},
               {"", std::nullopt},           {"+", std::nullopt},           {"-", std::nullopt},
               {"2024-05-0\xC3\xA9", std::nullopt}, {"2024/05/01", std::nullopt}, {"2024-05-01-1", may1}};
  for (auto& c : cases) EXPECT_EQ(exchange::date_from_text(c.text), c.ms) << c.text;
}

TEST(SetupFiles, RowErrorsAndNames) {
  std::vector<std::string> errors;
  exchange::row_error(errors, 3, "bad");
  // Row 0 stands for a row without a number, as JSON input has it, so the message goes out without
  // a prefix.
  exchange::row_error(errors, 0, "json");
  EXPECT_EQ(errors, (std::vector<std::string>{"row 3: bad", "json"}));
  const std::vector<std::string> names = {"Mods", "Ünï"};
  EXPECT_TRUE(exchange::has_name(names, "MODS"));
  EXPECT_FALSE(exchange::has_name(names, "ünï"));  // only A to Z fold
  EXPECT_TRUE(exchange::has_name(names, "Ünï"));
}

// --- the client's reader of a setup document -------------------------------------------

std::string from_value(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  // The result is turned back into compact JSON, so one string shows the defaults filled in, the
  // keys dropped and the order of the rights.
  auto r = exchange::setup_from_value(*v);
  return r ? json::compact(exchange::setup_to_value(*r)) : "error: " + r.error().text();
}

// A missing field takes its default and unknown keys are ignored, but a null field is an error
// except for id. A row or the whole document may also be an array, read by position: [5, "Game 1"]
// fills id and path. Longer arrays are refused: a channel row has six fields and the document four
// parts.
TEST(SetupFiles, ClientReaderOfTheDocument) {
  // Rights are trimmed, blanks dropped and repeats merged, but case matters, unlike in a sheet
  // header. The whole list is read as strings before any name is looked up, so ["fly", 3] reports
  // the integer and not the unknown right.
  struct Case {
    const char* in;
    // A row number of 12 comes out again, while 0 is left out, as in the medal case. Rights come
    // out in table order whatever the input order was.
    const char* out;
  } cases[] = {
      {R"({})", R"({})"},
      {R"({"channels": null})", R"({})"},
      {R"({"channels": []})", R"({"channels":[]})"},
      {R"({"roles": [{}]})", R"({"roles":[{"color":"","id":null,"kind":"","name":"","rights":[]}]})"},
      {R"({"version": 2, "channels": [{"note": {"x": [1]}, "row": 12}]})",
       R"({"channels":[{"id":null,"min_role":"","only_for":[],"password":"","path":"","row":12}]})"},
      {R"({"medals": [{"id": 4294967295, "row": 0}]})",
       R"({"medals":[{"date":"","event":"","fingerprint":"","given_by":"","icon":"","id":4294967295,"name":"","title":""}]})"},
      {R"({"medals": [{"id": 4294967296}]})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"medals": [{"id": -1}]})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"medals": [{"id": 5.0}]})", "error: invalid type: floating point `5.0`, expected u32"},
      {R"({"medals": [{"id": "5"}]})", "error: invalid type: string \"5\", expected u32"},
      {R"({"channels": [{"path": null}]})", "error: invalid type: null, expected a string"},
      {R"({"channels": [{"only_for": "Team A"}]})", "error: invalid type: string \"Team A\", expected a sequence"},
      {R"({"channels": [{"only_for": ["Team A", 7]}]})", "error: invalid type: integer `7`, expected a string"},
      {R"({"channels": ["Lobby"]})", "error: invalid type: string \"Lobby\", expected struct ChannelRow"},
      {R"(null)", "error: invalid type: null, expected struct Setup"},
      {R"("x")", "error: invalid type: string \"x\", expected struct Setup"},
      {R"({"channels": [[5, "Game 1"]]})",
       R"({"channels":[{"id":5,"min_role":"","only_for":[],"password":"","path":"Game 1"}]})"},
      {R"({"channels": [[1, "a", "", "", [], 0, 7]]})", "error: invalid length 7, expected fewer elements in array"},
      {R"([[], null, [], [], []])", "error: invalid length 5, expected fewer elements in array"},
      {R"({"channels": [{"row": null}]})", "error: invalid type: null, expected usize"},
      {R"({"channels": [{"row": -2}]})", "error: invalid value: integer `-2`, expected usize"},
      {R"({"medals": [{"date": "x"}, {"title": 3}]})", "error: invalid type: integer `3`, expected a string"},
      {R"({"channels": [{"id": 1, "path": "a"}, {"id": 1, "path": "a"}]})",
       R"({"channels":[{"id":1,"min_role":"","only_for":[],"password":"","path":"a"},{"id":1,"min_role":"","only_for":[],"password":"","path":"a"}]})"},
      // The rights of a role row.
      {R"({"roles": [{"rights": ["speak", " whisper "]}]})",
       R"({"roles":[{"color":"","id":null,"kind":"","name":"","rights":["speak","whisper"]}]})"},
      {R"({"roles": [{"rights": ["", "  ", "kick", "kick"]}]})",
       R"({"roles":[{"color":"","id":null,"kind":"","name":"","rights":["kick"]}]})"},
      {R"({"roles": [{"rights": ["Speak"]}]})", "error: unknown right: Speak"},
      {R"({"roles": [{"rights": ["speak", " fly "]}]})", "error: unknown right: fly"},
      {R"({"roles": [{"rights": ["fly", 3]}]})", "error: invalid type: integer `3`, expected a string"},
      {R"({"roles": [{"rights": "speak"}]})", "error: invalid type: string \"speak\", expected a sequence"},
      {R"({"roles": [{"rights": [3]}]})", "error: invalid type: integer `3`, expected a string"},
      {R"({"roles": [{"rights": null}]})", "error: invalid type: null, expected a sequence"},
      {R"({"roles": [{"rights": ["administer", "speak", "switch_channel"]}]})",
       R"({"roles":[{"color":"","id":null,"kind":"","name":"","rights":["switch_channel","speak","administer"]}]})"},
  };
  for (auto& c : cases) EXPECT_EQ(from_value(c.in), c.out) << c.in;

  // Every right, in table order, and back.
  RoleRow all{"rank", 3, "Boss", "#FFFFFF", Rights{Rights::kAll}, 0};
  Doc s;
  s.roles = std::vector<RoleRow>{all};
  // The document returned here is a temporary that dies at the end of this statement. With auto
  // the array is copied, so the checks below do not read freed memory.
  auto names = exchange::setup_to_value(s).find("roles")->as_array()[0].find("rights")->as_array();
  // The count is checked first because the lines below index up to 18.
  ASSERT_EQ(names.size(), 19u);
  // First, eighth and last place pin the table order, so a right inserted or moved within the
  // table shows up here.
  EXPECT_EQ(names[0].as_string(), "switch_channel");
  EXPECT_EQ(names[7].as_string(), "images");
  EXPECT_EQ(names[18].as_string(), "administer");
  auto back = exchange::setup_from_value(exchange::setup_to_value(s));
  ASSERT_TRUE(back);
  // All 19 rights survive this path, administer included, which a sheet would have lost.
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace korvan::test
