/*
 * Checks the STUN codec from three sides: known sample messages are decoded, an encoded message is
 * read back, and hand-made bytes probe what decode refuses. Verifying integrity is a separate step
 * from decoding: decode reports where MESSAGE-INTEGRITY starts, and verify_integrity takes that
 * offset together with the key. raw_message supplies a valid header, so a table row needs to spell
 * out just its attributes. ChannelData framing is tested at the end, since it shares the socket
 * with STUN.
 */
#include <gtest/gtest.h>

#include "korvan/testing/hex.hpp"
#include "korvan/testing/stun_samples.hpp"
#include "korvan/turn/stun.hpp"

namespace korvan::stun {
namespace {

using test::hex;

using test::stun_samples::kIpv4Response;
using test::stun_samples::kIpv6Response;
using test::stun_samples::kLongTermRequest;
using test::stun_samples::kRequest;

TEST(StunSamples, DecodeWithFingerprintAndXorAddresses) {
  auto req = decode(kRequest);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->message.method, Method::Binding);
  EXPECT_EQ(req->message.cls, Class::Request);
  ASSERT_NE(req->message.find(attr::Software), nullptr);
  EXPECT_EQ(req->message.find(attr::Software)->text, "STUN test client");
  EXPECT_EQ(req->message.find(attr::Username)->text, "evtj:h6vY");
  EXPECT_EQ(req->message.find(0x0024)->data, hex("6e0001ff"));  // PRIORITY, carried raw
  // Counted from the first byte of the message, header included, to the start of the
  // MESSAGE-INTEGRITY attribute.
  EXPECT_EQ(req->integrity_offset, std::optional<std::size_t>(76));

  auto v4 = decode(kIpv4Response);
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_EQ(v4->message.cls, Class::Success);
  EXPECT_EQ(v4->message.find(attr::XorMappedAddress)->address,
            Address(asio::ip::make_address("192.0.2.1"), 32853));
  EXPECT_EQ(v4->message.find(attr::Software)->text, "test vector");

  auto v6 = decode(kIpv6Response);
  // For IPv6 the address is XORed with the magic cookie followed by the transaction id, so this
  // also shows that the id is used; IPv4 needs only the cookie.
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(v6->message.find(attr::XorMappedAddress)->address,
            Address(asio::ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853));

  // Changing one byte under the FINGERPRINT breaks it.
  Bytes broken = kIpv4Response;
  broken[30] ^= 1;
  EXPECT_EQ(decode(broken).error().kind, DecodeError::Kind::BadFingerprint);
}

TEST(StunSamples, LongTermKeyFromRawUtf8) {
  auto d = decode(kLongTermRequest);
  ASSERT_TRUE(d) << d.error().text();
  // Without an offset there is nothing to verify, and the dereferences below rely on it.
  ASSERT_TRUE(d->integrity_offset);
  const std::string user = d->message.find(attr::Username)->text;
  EXPECT_EQ(user, "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9");
  EXPECT_EQ(d->message.find(attr::Nonce)->text, "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(d->message.find(attr::Realm)->text, "example.org");
  const Key key = long_term_key(as_bytes(user), as_bytes("example.org"), as_bytes("TheMatrIX"));
  EXPECT_TRUE(verify_integrity(kLongTermRequest, *d->integrity_offset, key));
  // The password is used as its bytes: its form before SASLprep gives another key.
  const Key raw = long_term_key(as_bytes(user), as_bytes("example.org"), as_bytes("The\u00ADM\u00AAtrIX"));
  EXPECT_FALSE(verify_integrity(kLongTermRequest, *d->integrity_offset, raw));
}

TEST(Stun, EncodeWithKeyEndsWithIntegrityThenFingerprint) {
  Message m;
  m.method = Method::Allocate;
  m.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.attributes.push_back(Attribute::with_number(attr::RequestedTransport, 17));
  // An IPv6 peer makes the round trip depend on the transaction id as well as on the cookie.
  m.attributes.push_back(Attribute::with_address(attr::XorPeerAddress, Address(asio::ip::make_address("::1"), 9)));
  m.attributes.push_back(Attribute::with_text(attr::Username, "a"));
  m.attributes.push_back(Attribute::error_code(438, "Stale Nonce"));
  const Key key = long_term_key(as_bytes("u"), as_bytes("r"), as_bytes("p"));
  const Bytes b = encode(m, key);
  // 20 bytes of header, 24 of MESSAGE-INTEGRITY and 8 of FINGERPRINT are the least a keyed message
  // can have. The check also keeps the indexes below from wrapping.
  ASSERT_GE(b.size(), 52u);
  // The last 32 bytes are 24 of integrity and 8 of fingerprint, so type 0x0008 must stand 32 from
  // the end and type 0x8028 stand 8 from the end.
  EXPECT_EQ(b[b.size() - 32], 0x00);
  EXPECT_EQ(b[b.size() - 31], 0x08);
  EXPECT_EQ(b[b.size() - 8], 0x80);
  EXPECT_EQ(b[b.size() - 7], 0x28);
  auto d = decode(b);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->integrity_offset, b.size() - 32);
  // The lists match exactly, so decode does not add the integrity and fingerprint attributes that
  // encode appended.
  EXPECT_EQ(d->message.attributes, m.attributes);
  EXPECT_EQ(d->message.method, Method::Allocate);
  EXPECT_TRUE(verify_integrity(b, *d->integrity_offset, key));
  EXPECT_FALSE(verify_integrity(b, *d->integrity_offset, long_term_key(as_bytes("u"), as_bytes("r"), as_bytes("q"))));
  // The attribute takes 24 bytes, so one starting 20 from the end would run 4 past it. The call
  // must return false and not read there.
  EXPECT_FALSE(verify_integrity(b, b.size() - 20, key));  // impossible offset
}

// Builds a message from raw attribute bytes, with a right header length.
Bytes raw_message(std::string_view attrs_hex, std::uint16_t type = 0x0101) {
  // The spaces in some of the strings only group digits; hex skips them.
  Bytes a = hex(attrs_hex);
  Bytes out;
  ByteWriter w(out);
  w.u16(type);
  // Taken from the real size, so a broken attribute is judged as such and not as a wrong header,
  // unless the size itself is not a multiple of 4.
  w.u16(static_cast<std::uint16_t>(a.size()));
  w.u32(kMagicCookie);
  w.zeros(12);
  w.bytes(a);
  return out;
}

TEST(Stun, DecodeEdgeCases) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<DecodeError> error;  // none: decodes
  };
  using K = DecodeError::Kind;
  const Bytes header_only = raw_message("");
  Bytes trailing = header_only;
  trailing.push_back(0);
  Bytes bad_cookie = header_only;
  bad_cookie[4] = 0;
  Bytes top_bits = header_only;
  // STUN keeps the top two bits of the first byte at zero, which is what tells it from ChannelData
  // on the same port.
  top_bits[0] = 0x40;
  Bytes after_fp = encode(Message{});
  {
    // An attribute after FINGERPRINT.
    const Bytes extra = hex("80220000");
    after_fp.insert(after_fp.end(), extra.begin(), extra.end());
    // Corrects the header length for the extra attribute: 32 bytes in all less 20 of header gives
    // 12. With that, only its place after FINGERPRINT is wrong. The low byte is enough for a
    // message this short.
    after_fp[3] = static_cast<std::uint8_t>(after_fp.size() - 20);
  }
  Bytes wrong_crc = encode(Message{});
  wrong_crc.back() ^= 1;
  // MESSAGE-INTEGRITY, then an unknown attribute (skipped), then a good or a bad FINGERPRINT.
  Message plain;
  // decode takes no key and does not check integrity, so any key serves here.
  Bytes mi_then_fp = encode(plain, Key{});
  Bytes mi_then_bad_fp = mi_then_fp;
  // Shows that decode goes on past MESSAGE-INTEGRITY to check the FINGERPRINT.
  mi_then_bad_fp.back() ^= 1;

  // Faults in the framing give NotStun, while a bad attribute in a sound frame gives BadAttribute
  // with its type. "00130008aabbccdd", for one, claims 8 value bytes and has 4. Text that is not
  // UTF-8 is refused in a realm but tolerated in an error reason.
  const Case cases[] = {
      {"header only", header_only, std::nullopt},
      {"short", Bytes(header_only.begin(), header_only.begin() + 19), DecodeError{K::NotStun}},
      {"trailing byte", trailing, DecodeError{K::NotStun}},
      {"bad cookie", bad_cookie, DecodeError{K::NotStun}},
      {"top bits set", top_bits, DecodeError{K::NotStun}},
      {"length not a multiple of 4", raw_message("00130001aa"), DecodeError{K::NotStun}},
      {"attribute running past the end", raw_message("00130008aabbccdd"), DecodeError{K::BadAttribute, 0x0013}},
      {"attribute after fingerprint", after_fp, DecodeError{K::BadFingerprint}},
      {"wrong crc", wrong_crc, DecodeError{K::BadFingerprint}},
      {"unknown after integrity skipped", raw_message("0008001400000000000000000000000000000000000000007777000400000000"),
       std::nullopt},
      {"fingerprint after integrity checked", mi_then_bad_fp, DecodeError{K::BadFingerprint}},
      {"integrity of 16 bytes", raw_message("0008001000000000000000000000000000000000"), DecodeError{K::BadAttribute, 0x0008}},
      {"peer address family 3", raw_message("0012000800030000 00000000"), DecodeError{K::BadAttribute, 0x0012}},
      {"realm not utf-8", raw_message("00140002ff fe0000"), DecodeError{K::BadAttribute, 0x0014}},
      {"error reason not utf-8", raw_message("000900060000040 1fffe0000"), std::nullopt},
      {"lifetime of 3 bytes", raw_message("000d0003000000 00"), DecodeError{K::BadAttribute, 0x000D}},
      {"empty requested transport", raw_message("00190000"), DecodeError{K::BadAttribute, 0x0019}},
  };
  for (const auto& c : cases) {
    auto d = decode(c.input);
    if (c.error) {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(d) << c.name << ": " << d.error().text();
    }
  }
  EXPECT_TRUE(decode(mi_then_fp));
}

TEST(Stun, ErrorCodesAndChannelData) {
  struct Case {
    const char* bytes;
    std::uint32_t code;
  };
  // The code is split into hundreds and remainder: bytes 04 and 26 hex are 4 and 38, so 438.
  for (const auto& c : {Case{"00000401", 401}, Case{"00000426", 438}}) {
    auto d = decode(raw_message(std::string("00090004") + c.bytes));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->message.find(attr::ErrorCode)->number, c.code);
  }
  // A reason that is not UTF-8: one U+FFFD for each byte that starts nothing,
  // one for a sequence cut short, so "438 <reason>" reads as the server meant.
  const std::string r = "\xEF\xBF\xBD";
  // In the second row e2 82 begins a three-byte sequence that "A" interrupts: one replacement, and
  // the "A" is kept. In the last, c0 and af can each start nothing, which gives two.
  const struct {
    const char* attr;
    std::string text;
  } reasons[] = {
      {"0009000600000401fffe0000", r + r},
      {"0009000700000401e2824100", r + "A"},
      {"0009000700000401f09f9800", r},
      {"0009000700000401c0af4100", r + r + "A"},
  };
  for (const auto& c : reasons) {
    auto d = decode(raw_message(c.attr));
    ASSERT_TRUE(d) << c.attr;
    EXPECT_EQ(d->message.find(attr::ErrorCode)->text, c.text) << c.attr;
  }

  // The length field holds the 5 payload bytes alone; three zeros then pad the 9-byte frame to 12.
  const Bytes cd = channel_data(0x4001, hex("0102030405"));
  EXPECT_EQ(cd, hex("40010005 0102030405 000000"));
  auto view = read_channel_data(cd);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->channel, 0x4001);
  // The reader reports the payload's length, without the padding.
  EXPECT_EQ(view->length, 5u);
  // A length field beyond the datagram is not ChannelData, and STUN refuses it.
  const Bytes overlong = hex("40010010 01020304");
  EXPECT_FALSE(read_channel_data(overlong));
  EXPECT_FALSE(decode(overlong));
  // Nothing is wrong with the length here: the number 0x5000 lies outside the accepted channel
  // range.
  EXPECT_FALSE(read_channel_data(hex("50000000")));
}

}  // namespace
}  // namespace korvan::stun
