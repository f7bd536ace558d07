// The CSV reader and writer and the XML escaping and event reader of the
// setup exchange.
#include <gtest/gtest.h>

#include "korvan/server/setup/csv.hpp"
#include "korvan/server/setup/xml.hpp"

namespace korvan::test {
namespace {

using csv::Table;

// A successful read gives the fixed text "(read)", so error() is asked only of a failed result. A
// test that expects a message and gets a table then shows "(read)" in its failure output.
std::string csv_error(std::string_view bytes) {
  auto r = csv::read(bytes);
  return r ? "(read)" : r.error().text();
}

// The output starts with the three-byte UTF-8 mark and a row ends in CR LF. Quotes go round a cell
// with a comma, semicolon, quote, CR or LF, or with a space at either end; a tab inside a cell
// needs none. The last two cases differ: a table without rows leaves the mark alone, while one row
// without cells still writes its line end.
TEST(SetupCsv, WriterBytes) {
  struct Case {
    Table table;
    std::string bytes;
  } cases[] = {
      {{{"id", "path"}, {"3", " Game 1"}}, "\xEF\xBB\xBFid,path\r\n3,\" Game 1\"\r\n"},
      {{{"say \"hi\"", "a;b", "trail ", "tab\there", ""}}, "\xEF\xBB\xBF\"say \"\"hi\"\"\",\"a;b\",\"trail \",tab\there,\r\n"},
      {{{"line\nbreak", "cr\r", "c,d"}}, "\xEF\xBB\xBF\"line\nbreak\",\"cr\r\",\"c,d\"\r\n"},
      {{}, "\xEF\xBB\xBF"},
      {{{}}, "\xEF\xBB\xBF\r\n"},
  };
  for (auto& c : cases) EXPECT_EQ(csv::write(c.table), c.bytes);
}

// The separator comes from the first line alone: a semicolon wins only when it outnumbers the
// commas, so "abc\nd;e" stays with the comma. The count ignores quoting. In "a;b;c",d the two
// quoted semicolons beat one comma, the quoted text is kept whole, and ",d" then joins the same
// cell as plain text.
TEST(SetupCsv, ReaderCases) {
  struct Case {
    // Printed on a failure, since the raw bytes with their line breaks and marks would be hard to
    // tell apart.
    const char* what;
    std::string bytes;
    Table rows;
  } cases[] = {
      {"two semicolons against one comma", "a;b;c,d", {{"a", "b", "c,d"}}},
      {"equal counts choose the comma", "a,b;c", {{"a", "b;c"}}},
      {"neither chooses the comma", "abc\nd;e", {{"abc"}, {"d;e"}}},
      {"quoted separators count too", "\"a;b;c\",d\r\n", {{"a;b;c,d"}}},
      {"no line feed at the end", "a,b", {{"a", "b"}}},
      {"a line feed at the end adds no row", "a,b\n", {{"a", "b"}}},
      {"a trailing comma gives an empty cell", "a,b,\n", {{"a", "b", ""}}},
      {"a line feed alone", "\n", {{""}}},
      {"an empty line between rows", "a\n\nb", {{"a"}, {""}, {"b"}}},
      {"CRLF", "a,b\r\nc\r\n", {{"a", "b"}, {"c"}}},
      {"a quoted cell keeps comma, LF and CR", "\"x,y\nz\r\",w", {{"x,y\nz\r", "w"}}},
      {"a CR outside quotes is dropped", "a\rb", {{"ab"}}},
      {"a quote after the first character is text", "a\"b,c", {{"a\"b", "c"}}},
      {"text after the closing quote joins the cell", "\"a\"b", {{"ab"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\"", {{"say \"hi\""}}},
      {"a quote at the very end closes", "\"a\"", {{"a"}}},
      {"any number of byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", {{"a"}}},
      {"the mark alone", "\xEF\xBB\xBF", {}},
      {"nothing", "", {}},
      {"rows count records, not lines", "\"a\nb\"\nc", {{"a\nb"}, {"c"}}},
  };
  for (auto& c : cases) {
    auto r = csv::read(c.bytes);
    // ASSERT leaves the test here, because the next line dereferences the result and a failed read
    // holds no table.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.rows) << c.what;
  }
}

// A cell a spreadsheet would take for a formula goes out behind an
// apostrophe, and the reader takes it off again: every cell reads back as
// written, also one that itself begins with an apostrophe.
TEST(SetupCsv, CellsASpreadsheetWouldEvaluateStayText) {
  // The apostrophe rule has to be reversible. The cell '=1 would lose its own apostrophe on
  // reading, so it is written as ''=1, and '' becomes ''' for the same reason. 'Til and a lone '
  // need no guard, because the reader takes nothing off them. An equals sign further in, as in
  // a=b, is no trigger.
  struct Case {
    // The written form includes any quotes. The guard goes inside them, so =a,b becomes "'=a,b"
    // with the apostrophe as the first character of the cell's content.
    std::string cell, written;
  } cases[] = {
      {"=1+2", "'=1+2"}, {"+2", "'+2"}, {"-x", "'-x"},       {"@sum", "'@sum"}, {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""}, {"'=1", "''=1"}, {"''", "'''"},   {"'Til", "'Til"},  {"'", "'"},
      {"a=b", "a=b"},     {"=a,b", "\"'=a,b\""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(csv::write({{c.cell, "x"}}), "\xEF\xBB\xBF" + c.written + ",x\r\n") << c.cell;
    // The bytes were pinned above; this second check pins the reader as the writer's inverse, so
    // changing the guard on one side alone fails here.
    auto back = csv::read(csv::write({{c.cell, "x"}}));
    ASSERT_TRUE(back) << c.cell;
    EXPECT_EQ(*back, (Table{{c.cell, "x"}})) << c.cell;
  }
  // A hand-written apostrophe before anything else stays.
  EXPECT_EQ(*csv::read("'Til Dawn;'n Roll\n"), (Table{{"'Til Dawn", "'n Roll"}}));
}

// In the first input the open quote takes in the comma and the line feed as content, so the input
// ends inside the cell. The byte FF cannot occur in UTF-8, and ED A0 80 would encode the surrogate
// U+D800, which UTF-8 forbids although its byte pattern looks regular.
TEST(SetupCsv, ReaderFaults) {
  EXPECT_EQ(csv_error("\"open,cell\n"), "CSV: a quoted cell is not closed");
  EXPECT_EQ(csv_error("a,\xFF"), "CSV must be UTF-8");
  EXPECT_EQ(csv_error("\xED\xA0\x80"), "CSV must be UTF-8");
}

TEST(SetupCsv, WhatTheWriterWroteReadsBack) {
  // The header has four commas and no semicolon, so the semicolon inside the password cell further
  // down cannot sway the choice of separator. The row of five empty cells must come back as five
  // cells, not as a blank line or a shorter row.
  const Table t = {{"id", "path", "password", "min_role", "only_for"},
                   {"1", "Game 1/Team A", "", "Player", "Mods, DJ"},
                   {"", " spaced ", "pa\"ss;word", "", "x\ny"},
                   {"", "", "", "", ""},
                   {"é", "日本", "\t", "", "a,b"}};
  auto back = csv::read(csv::write(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

// --- XML -------------------------------------------------------------------------

using xlsx::XmlEnd;
using xlsx::XmlNode;
using xlsx::XmlStart;
using xlsx::XmlText;

// The control character 01 is dropped, since XML 1.0 cannot carry it, while tab, LF and CR pass
// through. The apostrophe stays bare, so escaped text fits an attribute in double quotes but not
// one in single quotes.
TEST(SetupXml, Escaping) {
  EXPECT_EQ(xlsx::escape("a<b & \"c\"\x01'\t\n\r>"), "a&lt;b &amp; &quot;c&quot;'\t\n\r&gt;");
  EXPECT_EQ(xlsx::escape("日本"), "日本");
}

// A reference that cannot be decoded stays in the text letter for letter. That covers surrogates,
// 1114112 (one past the last code point, 10FFFF hex) and numbers too large for 32 bits, which must
// not wrap round to some other character. In &&amp; the first ampersand starts nothing and the
// second is still decoded. A plus sign before the digits is accepted, a minus is not.
TEST(SetupXml, Unescaping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&#65;", "A"},           {"&#x41;", "A"},         {"&#X41;", "A"},           {"&#+65;", "A"},
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},            {"&#x1F600;", "😀"},
      {"&#;", "&#;"},           {"&#x;", "&#x;"},        {"&#+;", "&#+;"},          {"&#-65;", "&#-65;"},
      {"&#xD800;", "&#xD800;"}, {"&#1114112;", "&#1114112;"},                    {"&nbsp;", "&nbsp;"},
      {"a & b;", "a & b;"},     {"a & b", "a & b"},      {"&&amp;", "&&"},          {"&#99999999999;", "&#99999999999;"},
  };
  for (auto& c : cases) EXPECT_EQ(xlsx::unescape(c.in), c.out) << c.in;
}

// Malformed input in these cases still yields events, never an error. A self-closed element gives
// a start and an end, so a consumer need not treat it apart. An empty CDATA section gives an empty
// text event, while two adjacent tags give none.
TEST(SetupXml, Events) {
  using A = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string in;
    // The order of events counts as well as their content: an attribute list keeps the order of
    // the input, and a bare word ends up in the following name, as in "word t".
    std::vector<XmlNode> out;
  } cases[] = {
      {"quoted > inside attributes", "<a x='1>2' y='q'/>", {XmlStart{"a", A{{"x", "1>2"}, {"y", "q"}}}, XmlEnd{"a"}}},
      {"prefixes go", "<x:row r=\"1\"></x:row>", {XmlStart{"row", A{{"r", "1"}}}, XmlEnd{"row"}}},
      {"an unquoted value ends the attributes", "<c r='A1' t=s>", {XmlStart{"c", A{{"r", "A1"}}}}},
      {"a bare word joins the next name", "<c r='A1' word t='s'>", {XmlStart{"c", A{{"r", "A1"}, {"word t", "s"}}}}},
      {"attribute prefixes and entities", "<sheet r:id=\"rId1\" name=\"a&amp;b\"/>",
       {XmlStart{"sheet", A{{"id", "rId1"}, {"name", "a&b"}}}, XmlEnd{"sheet"}}},
      {"CDATA is raw", "<t><![CDATA[a &amp; <b>]]></t>", {XmlStart{"t", {}}, XmlText{"a &amp; <b>"}, XmlEnd{"t"}}},
      {"an empty CDATA section", "<![CDATA[]]>", {XmlText{""}}},
      {"an unclosed CDATA section", "<![CDATA[abc", {XmlText{"abc"}}},
      {"a comment ends at its first >", "<!-- a > b --><x/>", {XmlText{" b -->"}, XmlStart{"x", {}}, XmlEnd{"x"}}},
      {"declarations are skipped", "<?xml version=\"1.0\"?>\n<a/>", {XmlText{"\n"}, XmlStart{"a", {}}, XmlEnd{"a"}}},
      {"an unterminated tag is dropped", "<a><b x='1'", {XmlStart{"a", {}}}},
      {"an unterminated comment ends the reading", "<a/><!-- x", {XmlStart{"a", {}}, XmlEnd{"a"}}},
      {"a byte-order mark is text", "\xEF\xBB\xBF<a/>", {XmlText{"\xEF\xBB\xBF"}, XmlStart{"a", {}}, XmlEnd{"a"}}},
      {"text is unescaped, end names trimmed", "<t>&#65; b</ t >", {XmlStart{"t", {}}, XmlText{"A b"}, XmlEnd{"t"}}},
      {"white space between elements is text", "<a> <b/></a>",
       {XmlStart{"a", {}}, XmlText{" "}, XmlStart{"b", {}}, XmlEnd{"b"}, XmlEnd{"a"}}},
      {"a name ends at any white space", "<c\u00A0r='1'/>", {XmlStart{"c", A{{"r", "1"}}}, XmlEnd{"c"}}},
      {"text after the last tag", "<a/>tail", {XmlStart{"a", {}}, XmlEnd{"a"}, XmlText{"tail"}}},
  };
  for (auto& c : cases) EXPECT_EQ(xlsx::parse_xml(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace korvan::test
