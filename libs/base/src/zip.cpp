/*
 * Packs named entries into a ZIP archive in memory and reads such archives back. Writing deflates
 * each entry behind a local header while collecting its central record, then appends the central
 * directory and the end record. Reading goes the other way: it finds the end record, follows it to
 * the central directory, and from each record there reaches the local header and the data. An
 * entry is returned only if its unpacked size and CRC match the directory, and the first failure
 * ends the whole read.
 */
#include "korvan/base/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "korvan/base/utf8_repair.hpp"

namespace korvan::zip {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034B50;
constexpr std::uint32_t kCentralSig = 0x02014B50;
constexpr std::uint32_t kEndSig = 0x06054B50;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Name = 0x0800;
constexpr std::uint16_t kDeflate = 8;
// Size of an end record without a comment: a 4-byte signature, four 16-bit fields, two 32-bit
// fields and a 16-bit comment length.
constexpr std::size_t kEndSize = 22;

unexpected<Error> invalid() { return unexpected(Error{Error::Kind::invalid, {}}); }

// ZIP is little-endian throughout; these read and write through the one
// cursor and writer like every other format.
bool read_u16_le(ByteReader& r, std::uint16_t& v) {
  ByteSpan b;
  if (!r.read_bytes(2, b)) return false;
  v = static_cast<std::uint16_t>(b[0] | b[1] << 8);
  return true;
}
void u16_le(ByteWriter& w, std::uint16_t v) {
  w.u8(static_cast<std::uint8_t>(v));
  w.u8(static_cast<std::uint8_t>(v >> 8));
}

Bytes deflate_raw(ByteSpan data) {
  z_stream z{};
  // Raw stream (no zlib header), level 6.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
  // The bound depends on the settings given to deflateInit2, so it is asked for after that call. A
  // buffer of this size lets one deflate call with Z_FINISH do all the work.
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) __builtin_trap();  // deflateBound is always enough
  return out;
}

// Inflates a raw stream whole; none when it is invalid, ends early or would
// give more than `limit` bytes.
std::optional<Bytes> inflate_raw(ByteSpan data, std::size_t limit) {
  z_stream z{};
  // Negative window bits mean a raw stream, matching deflate_raw; ZIP stores no zlib header or
  // trailer.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  Bytes out;
  std::uint8_t chunk[16384];
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t got = sizeof chunk - z.avail_out;
    // Checked before the chunk is appended, so out never grows beyond limit. Setting rc makes the
    // common exit below return none.
    if (out.size() + got > limit) {
      rc = Z_DATA_ERROR;
      break;
    }
    out.insert(out.end(), chunk, chunk + got);
    if (rc == Z_OK && got == 0 && z.avail_in == 0) {  // input used up before the end
      rc = Z_BUF_ERROR;
      break;
    }
  }
  // Failures in the loop break out and don't return, so that zlib's state is released here on
  // every path.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::string Error::text() const {
  switch (kind) {
    case Kind::invalid: return "not a valid xlsx (zip) file";
    case Kind::unsupported: return name + ": unsupported compression";
    case Kind::damaged: return name + ": damaged";
  }
  return "not a valid xlsx (zip) file";
}

std::uint32_t crc32(ByteSpan data) {
  uLong c = ::crc32(0L, Z_NULL, 0);
  std::size_t at = 0;
  while (at < data.size()) {
    // zlib takes the length as a uInt, so a longer span goes through in pieces, each continuing
    // from the checksum so far.
    const std::size_t n = std::min<std::size_t>(data.size() - at, UINT_MAX);
    c = ::crc32(c, data.data() + at, static_cast<uInt>(n));
    at += n;
  }
  return static_cast<std::uint32_t>(c);
}

// Sizes and offsets are stored in 32 bits, name lengths and the entry count in 16, so the input
// has to fit those fields.
Bytes write(const std::vector<Entry>& entries) {
  Bytes out, central;
  ByteWriter w(out), cd(central);
  for (const auto& e : entries) {
    const auto crc = crc32(e.data);
    const auto packed = deflate_raw(e.data);
    // Taken before the local header is written, so that it points at the signature, where read
    // expects to find it.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto name_len = static_cast<std::uint16_t>(e.name.size());
    w.u32_le(kLocalSig);
    u16_le(w, kVersion);
    u16_le(w, kUtf8Name);
    u16_le(w, kDeflate);
    u16_le(w, e.dos_time);
    u16_le(w, e.dos_date);
    w.u32_le(crc);
    w.u32_le(static_cast<std::uint32_t>(packed.size()));
    w.u32_le(static_cast<std::uint32_t>(e.data.size()));
    u16_le(w, name_len);
    u16_le(w, 0);
    w.bytes(std::string_view(e.name));
    w.bytes(packed);

    cd.u32_le(kCentralSig);
    u16_le(cd, kVersion);
    u16_le(cd, kVersion);
    u16_le(cd, kUtf8Name);
    u16_le(cd, kDeflate);
    u16_le(cd, e.dos_time);
    u16_le(cd, e.dos_date);
    cd.u32_le(crc);
    cd.u32_le(static_cast<std::uint32_t>(packed.size()));
    cd.u32_le(static_cast<std::uint32_t>(e.data.size()));
    u16_le(cd, name_len);
    u16_le(cd, 0);  // extra
    u16_le(cd, 0);  // comment
    u16_le(cd, 0);  // disk
    u16_le(cd, 0);  // internal attributes
    cd.u32_le(0);  // external attributes
    cd.u32_le(offset);
    cd.bytes(std::string_view(e.name));
  }
  // The directory starts where the last entry's data ends, so this has to be noted before central
  // is appended.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  w.bytes(central);
  const auto count = static_cast<std::uint16_t>(entries.size());
  w.u32_le(kEndSig);
  u16_le(w, 0);
  u16_le(w, 0);
  // The count appears twice: entries on this disk and entries in total, the same for an archive in
  // one part.
  u16_le(w, count);
  u16_le(w, count);
  w.u32_le(static_cast<std::uint32_t>(central.size()));
  w.u32_le(cd_offset);
  u16_le(w, 0);
  return out;
}

expected<std::vector<Entry>, Error> read(ByteSpan archive) {
  if (archive.size() < kEndSize) return invalid();
  // The last end record in the file: a comment may itself hold the signature.
  std::optional<std::size_t> end;
  // Runs from the last place a whole end record could fit down to 0. For an archive of exactly 22
  // bytes, at starts at 1 and the one pass sees 0.
  for (std::size_t at = archive.size() - kEndSize + 1; at-- > 0;) {
    std::uint32_t sig = 0;
    ByteReader r(archive.subspan(at, 4));
    (void)r.read_u32_le(sig);
    if (sig == kEndSig) {
      end = at;
      break;
    }
  }
  if (!end) return invalid();
  std::uint16_t count = 0;
  std::uint32_t cd_offset = 0;
  {
    ByteReader r(archive.subspan(*end));
    // The 10 bytes skipped are the signature, two disk numbers and the count for this disk; the 4
    // are the directory's size.
    if (!r.skip(10) || !read_u16_le(r, count) || !r.skip(4) || !r.read_u32_le(cd_offset)) return invalid();
  }

  std::vector<Entry> entries;
  std::size_t total = 0;
  std::size_t pos = cd_offset;
  for (std::uint16_t k = 0; k < count; ++k) {
    // subspan needs a start within the archive. A pos equal to the size gives an empty span, and
    // the signature read then fails.
    if (pos > archive.size()) return invalid();
    ByteReader r(archive.subspan(pos));
    std::uint32_t sig = 0, crc = 0, csize = 0, usize = 0, local = 0;
    std::uint16_t method = 0, time = 0, date = 0, name_len = 0, extra_len = 0, comment_len = 0;
    ByteSpan raw_name;
    if (!r.read_u32_le(sig) || sig != kCentralSig) return invalid();
    if (!r.skip(6) || !read_u16_le(r, method) || !read_u16_le(r, time) || !read_u16_le(r, date) ||
        !r.read_u32_le(crc) || !r.read_u32_le(csize) || !r.read_u32_le(usize) || !read_u16_le(r, name_len) ||
        !read_u16_le(r, extra_len) || !read_u16_le(r, comment_len) || !r.skip(8) || !r.read_u32_le(local) ||
        !r.read_bytes(name_len, raw_name))
      return invalid();
    Entry e;
    // Names that are not valid UTF-8 get replacement characters, so e.name may differ in length
    // from the stored name. The step to the next record therefore uses name_len.
    e.name = utf8::repair(as_chars(raw_name));
    e.dos_time = time;
    e.dos_date = date;

    if (local > archive.size()) return invalid();
    ByteReader l(archive.subspan(local));
    std::uint32_t lsig = 0;
    std::uint16_t lname = 0, lextra = 0;
    if (!l.read_u32_le(lsig) || lsig != kLocalSig) return invalid();
    // The declared sizes are held to the limits before anything is unpacked. Since the unpacked
    // size must later equal usize, the limit on total also bounds the data returned.
    if (usize > kMaxEntry) return invalid();
    total += usize;
    if (total > kMaxTotal) return invalid();
    ByteSpan packed;
    // Sizes come from the central record, but the name and extra lengths are read again here
    // because the local header may have different ones. Skipping 22 bytes after the signature
    // reaches them at offset 26.
    if (!l.skip(22) || !read_u16_le(l, lname) || !read_u16_le(l, lextra) || !l.skip(lname) || !l.skip(lextra) ||
        !l.read_bytes(csize, packed))
      return invalid();

    if (method == 0) {
      e.data.assign(packed.begin(), packed.end());
    } else if (method == kDeflate) {
      // The limit is kMaxEntry and not usize, so an entry that unpacks to somewhat more than
      // declared is reported as damaged, by name, and not as an invalid archive.
      auto data = inflate_raw(packed, kMaxEntry);
      if (!data) return invalid();
      e.data = std::move(*data);
    } else {
      return unexpected(Error{Error::Kind::unsupported, std::move(e.name)});
    }
    if (e.data.size() != usize || crc32(e.data) != crc) return unexpected(Error{Error::Kind::damaged, std::move(e.name)});
    entries.push_back(std::move(e));
    // The fixed part of a central record is 46 bytes, followed by the name, extra field and
    // comment.
    pos += 46 + std::size_t{name_len} + extra_len + comment_len;
  }
  return entries;
}

}  // namespace korvan::zip
