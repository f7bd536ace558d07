/*
 * Checks the zip writer and reader against each other, against hand-built archives and against the
 * unzip and Python programs. Raw builds archives whose headers may contradict their data, and
 * error_text turns the reader's answer into a string to compare. Several tests lift a real deflate
 * stream out of a written archive by its fixed header offsets and put it into a Raw with other
 * sizes. The last two tests need a POSIX shell with unzip and /usr/bin/python3.
 */
#include "korvan/base/zip.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace korvan::zip {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An archive that is wrongly accepted yields "(read)", which matches no expected error text, so
// the comparison fails with a readable message.
std::string error_text(ByteSpan archive) {
  auto r = read(archive);
  return r ? std::string("(read)") : r.error().text();
}

// Zip fields are little-endian: the first cast keeps the low byte, the shift then brings down the
// high one.
void u16_le(ByteWriter& w, std::uint16_t v) {
  w.u8(static_cast<std::uint8_t>(v));
  w.u8(static_cast<std::uint8_t>(v >> 8));
}

// A hand-made archive, for the records our writer never makes.
struct Raw {
  std::string name = "a.txt";
  Bytes stored = bytes_of("abc");  // the bytes behind the local header
  std::uint16_t method = 0;
  // The checksum and both sizes are written as they stand and never derived from `stored`, which
  // lets a test make them lie.
  std::uint32_t crc = 0;
  std::uint32_t csize = 0;
  std::uint32_t usize = 0;
  std::uint32_t local_offset = 0;
  // What the end record claims, independent of `copies`, the number of central records really
  // written. A readable archive needs the two to agree.
  std::uint16_t count = 1;
  std::optional<std::uint32_t> cd_offset;
  Bytes raw_name;  // used when not empty instead of `name`
  int copies = 1;  // central records, all naming the one local header

  // Lays out one local header with its data, then the central records, then the end record. Both
  // kinds of header repeat the same method, checksum, sizes and name, so a changed field is wrong
  // in both places.
  Bytes build() const {
    Bytes name_bytes = raw_name.empty() ? bytes_of(name) : raw_name;
    Bytes out;
    ByteWriter w(out);
    w.u32_le(0x04034B50);
    u16_le(w, 20);
    u16_le(w, 0);
    u16_le(w, method);
    w.u32_le(0);
    w.u32_le(crc);
    w.u32_le(csize);
    w.u32_le(usize);
    u16_le(w, static_cast<std::uint16_t>(name_bytes.size()));
    u16_le(w, 0);
    w.bytes(name_bytes);
    w.bytes(stored);
    // Must be taken before the first central record is appended, since it is the offset the end
    // record points to by default.
    const auto cd = static_cast<std::uint32_t>(out.size());
    for (int k = 0; k < copies; ++k) {
      w.u32_le(0x02014B50);
      u16_le(w, 20);
      u16_le(w, 20);
      u16_le(w, 0);
      u16_le(w, method);
      w.u32_le(0);
      w.u32_le(crc);
      w.u32_le(csize);
      w.u32_le(usize);
      u16_le(w, static_cast<std::uint16_t>(name_bytes.size()));
      u16_le(w, 0);
      u16_le(w, 0);
      u16_le(w, 0);
      u16_le(w, 0);
      w.u32_le(0);
      w.u32_le(local_offset);
      w.bytes(name_bytes);
    }
    w.u32_le(0x06054B50);
    w.u32_le(0);
    u16_le(w, count);
    u16_le(w, count);
    // The directory's size stays 0. Tests that expect such an archive to be read therefore rely on
    // the reader finding the records by offset and count.
    w.u32_le(0);
    w.u32_le(cd_offset.value_or(cd));
    u16_le(w, 0);
    return out;
  }
};

// A readable archive to start from. The fault cases built on it mostly change one field, so the
// expected error can be traced to that field.
Raw stored_abc() {
  Raw r;
  r.crc = crc32(bytes_of("abc"));
  r.csize = r.usize = 3;
  return r;
}

TEST(Zip, WritingNothingGivesTheEndRecordAlone) {
  const Bytes want = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(write({}), want);
  auto back = read(want);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(Zip, RoundTripKeepsNamesDataOrderAndDosTimes) {
  // Two entries share the name "dup", one empty and one large: duplicates must both survive, in
  // order, and not be merged.
  std::vector<Entry> in = {{"[Content_Types].xml", bytes_of("<x/>"), 0, 0},
                           {"dup", bytes_of(""), 0x6000, 0x5A21},
                           {"dup", Bytes(100000, 'q'), 0, 0},
                           {"naïve/ü.txt", bytes_of("é"), 0, 0}};
  auto archive = write(in);
  auto out = read(archive);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, in);
  // Every entry is compressed, small ones too: method 8 at offset 8.
  EXPECT_EQ(archive[8], 8);
  // The flags are little-endian, so these two bytes are 0x0800: bit 11 alone, which marks the name
  // as UTF-8. It is set even for this first, purely ASCII name.
  EXPECT_EQ(archive[6], 0x00);
  EXPECT_EQ(archive[7], 0x08);
}

TEST(Zip, CrcIsTheIso3309One) { EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u); }

TEST(Zip, FaultsAndTheirTexts) {
  // Faults in the archive's structure share this one text, while an unsupported method or a
  // mismatch in one entry is reported under that entry's name.
  const std::string invalid = "not a valid xlsx (zip) file";
  struct Case {
    const char* what;
    Bytes archive;
    std::string text;
  };
  std::vector<Case> cases;
  // An end record takes at least 22 bytes, so 21 fails on length, and 22 zeros are long enough but
  // hold no signature.
  cases.push_back({"too short", Bytes(21, 0), invalid});
  cases.push_back({"no end record", Bytes(22, 0), invalid});
  {
    Raw r = stored_abc();
    r.cd_offset = 100000;
    cases.push_back({"directory outside", r.build(), invalid});
  }
  {
    Raw r = stored_abc();
    r.local_offset = 100000;
    cases.push_back({"local header outside", r.build(), invalid});
  }
  {
    Raw r = stored_abc();
    r.local_offset = 1;
    cases.push_back({"no local signature", r.build(), invalid});
  }
  {
    Raw r = stored_abc();
    r.csize = 1000;
    cases.push_back({"data outside", r.build(), invalid});
  }
  {
    Raw r = stored_abc();
    // One central record is written, so where the second should start the reader meets the end
    // record's signature.
    r.count = 2;
    cases.push_back({"more records counted than there are", r.build(), invalid});
  }
  {
    Raw r = stored_abc();
    // The stored data is only 3 bytes, so the sizes disagree too. Expecting the general text
    // requires the size limit to be checked before the "damaged" comparison.
    r.usize = (32u << 20) + 1;
    cases.push_back({"declared size over 32 MiB", r.build(), invalid});
  }
  {
    Raw r = stored_abc();
    r.method = 12;
    cases.push_back({"method 12", r.build(), "a.txt: unsupported compression"});
  }
  {
    Raw r = stored_abc();
    r.usize = 4;
    cases.push_back({"stored sizes differ", r.build(), "a.txt: damaged"});
  }
  {
    Raw r = stored_abc();
    r.crc ^= 1;
    cases.push_back({"crc differs", r.build(), "a.txt: damaged"});
  }
  {
    Raw r = stored_abc();
    r.method = 8;
    // The low three bits of 0xFF announce a final block of type 3, which deflate reserves, so
    // decoding fails at once.
    r.stored = bytes_of("\xff\xff\xff");
    cases.push_back({"not a deflate stream", r.build(), invalid});
  }
  {
    // A deflate stream cut short: the first half of a real one.
    auto full = write({{"a.txt", Bytes(5000, 'z'), 0, 0}});
    // The compressed size starts at offset 18 of the local header. Two of its four bytes suffice,
    // because 5000 equal bytes pack to far less than 64 KiB.
    std::uint32_t csize = full[18] | full[19] << 8;
    Raw r;
    r.method = 8;
    // The data begins after the 30-byte header and the 5 bytes of "a.txt", hence 35.
    r.stored.assign(full.begin() + 35, full.begin() + 35 + csize / 2);
    r.csize = static_cast<std::uint32_t>(r.stored.size());
    r.usize = 5000;
    cases.push_back({"deflate cut short", r.build(), invalid});
  }
  for (auto& c : cases) EXPECT_EQ(error_text(c.archive), c.text) << c.what;
}

TEST(Zip, InflationPast32MiBIsInvalidNotDamaged) {
  // 32 MiB and one byte of zeros packs small; the directory says 1 byte.
  auto big = write({{"big", Bytes((32u << 20) + 1, 0), 0, 0}});
  std::uint32_t csize = big[18] | big[19] << 8 | big[20] << 16 | std::uint32_t(big[21]) << 24;
  Raw r;
  r.name = "big";
  r.method = 8;
  r.stored.assign(big.begin() + 33, big.begin() + 33 + csize);
  r.csize = csize;
  // This small claim passes the check on declared sizes, so the limit has to act during inflation.
  // A mere size comparison would give "big: damaged" instead.
  r.usize = 1;
  EXPECT_EQ(error_text(r.build()), "not a valid xlsx (zip) file");
}

TEST(Zip, AllEntriesTogetherMayNotPassTheTotalBound) {
  // Three directory records share one local header of 30 MiB: 90 MiB in all.
  const Bytes data(30u << 20, 0);
  auto one = write({{"x", data, 0, 0}});
  std::uint32_t csize = one[18] | one[19] << 8 | one[20] << 16 | std::uint32_t(one[21]) << 24;
  Raw r;
  r.name = "x";
  r.method = 8;
  r.stored.assign(one.begin() + 31, one.begin() + 31 + csize);
  r.csize = csize;
  r.usize = static_cast<std::uint32_t>(data.size());
  r.crc = crc32(data);
  // Each record stays under the 32 MiB limit for one entry, so only the sum can fail: 60 MiB
  // passes and 90 MiB does not.
  r.copies = 2;
  r.count = 2;
  ASSERT_TRUE(read(r.build()));  // 60 MiB is within the bound
  r.copies = 3;
  r.count = 3;
  EXPECT_EQ(error_text(r.build()), "not a valid xlsx (zip) file");
}

TEST(Zip, ZeroRecordsAndACommentHoldingTheSignature) {
  // A comment that holds an end record of its own: that later one counts.
  auto archive = write({{"a", bytes_of("x"), 0, 0}});
  const Bytes fake = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The last two bytes of the end record hold the comment length. Setting the low one to 22 makes
  // the appended bytes a properly declared comment.
  archive[archive.size() - 2] = static_cast<std::uint8_t>(fake.size());
  archive.insert(archive.end(), fake.begin(), fake.end());
  auto r = read(archive);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(Zip, NamesThatAreNoUtf8GetReplacementCharacters) {
  Raw r = stored_abc();
  // 0xFF can start no sequence and the final 0xC3 lacks its continuation byte, so each becomes one
  // U+FFFD.
  r.raw_name = {'a', 0xFF, 'b', 0xC3};
  auto out = read(r.build());
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].name, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// --- other programs ------------------------------------------------------------

std::filesystem::path temp_file(std::string_view suffix) {
  std::random_device rd;
  return std::filesystem::temp_directory_path() / ("korvan-zip-" + std::to_string(rd()) + std::string(suffix));
}

// Returns the command's standard output, appended by byte count so that archives with NUL bytes
// come through whole. The status is the raw one from pclose, and it is left untouched when popen
// fails, which is why callers start it at -1.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = ::pclose(p);
    if (status) *status = rc;
  }
  return out;
}

TEST(Zip, UnzipAndPythonAcceptOurArchives) {
  std::vector<Entry> in = {{"xl/workbook.xml", bytes_of("<workbook/>"), 0, 0},
                           {"xl/worksheets/sheet1.xml", Bytes(70000, 'a'), 0, 0},
                           {"ünïcode.txt", bytes_of(""), 0, 0}};
  auto path = temp_file(".zip");
  {
    auto bytes = write(in);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // unzip opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  int status = -1;
  run("unzip -tq '" + path.string() + "' >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0) << "unzip -t refused the archive";
  auto names = run("/usr/bin/python3 -c 'import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "assert z.testzip() is None\n"
                   "print(\"|\".join(i.filename + \":\" + str(len(z.read(i))) for i in z.infolist()))' '" +
                       path.string() + "'",
                   &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(names, "xl/workbook.xml:11|xl/worksheets/sheet1.xml:70000|ünïcode.txt:0\n");
  std::filesystem::remove(path);
}

TEST(Zip, ReadsPythonsStoredDeflatedAndDataDescriptorArchives) {
  // A pipe is not seekable, so the streamed archive carries data descriptors.
  const std::string script =
      "import sys, io, zipfile\n"
      "mode = sys.argv[1]\n"
      "class Pipe(io.RawIOBase):\n"
      "  def writable(self): return True\n"
      "  def write(self, b): sys.stdout.buffer.write(b); return len(b)\n"
      "out = Pipe() if mode == \"stream\" else io.BytesIO()\n"
      "method = zipfile.ZIP_STORED if mode == \"stored\" else zipfile.ZIP_DEFLATED\n"
      "with zipfile.ZipFile(out, \"w\", method) as z:\n"
      "  for name, data in [(\"one.txt\", b\"hello\" * 100), (\"two/é.xml\", b\"<a/>\")]:\n"
      "    if mode == \"stream\":\n"
      "      with z.open(name, \"w\") as f: f.write(data)\n"
      "    else: z.writestr(name, data)\n"
      "if mode != \"stream\": sys.stdout.buffer.write(out.getvalue())\n"
      "sys.stdout.flush()\n";
  for (std::string mode : {"stored", "deflated", "stream"}) {
    int status = -1;
    auto archive = run("/usr/bin/python3 -c '" + script + "' " + mode, &status);
    ASSERT_EQ(status, 0) << mode;
    // Bit 3 says that checksum and sizes follow the data, so the reader cannot depend on the local
    // header for them.
    if (mode == "stream") {
      EXPECT_EQ(archive[6] & 0x08, 0x08) << "no data descriptor";
    }
    auto out = read(as_bytes(archive));
    ASSERT_TRUE(out) << mode << ": " << out.error().text();
    ASSERT_EQ(out->size(), 2u) << mode;
    EXPECT_EQ((*out)[0].name, "one.txt");
    EXPECT_EQ(std::string(as_chars((*out)[0].data)).size(), 500u);
    EXPECT_EQ((*out)[1].name, "two/é.xml");
    EXPECT_EQ((*out)[1].data, bytes_of("<a/>"));
  }
}

}  // namespace
}  // namespace korvan::zip
