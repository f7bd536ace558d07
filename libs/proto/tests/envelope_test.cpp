#include <gtest/gtest.h>

#include "test_util.hpp"

namespace korvan::proto {
namespace {

using test::encoded_hex;
using test::hex;

struct EncodeCase {
  const char* what;
  Envelope envelope;
  const char* hex;
};

TEST(EnvelopeEncode, ByteExactForms) {
  UserState forever;
  forever.priority_until = ~0ull;
  UserState with_medal;
  with_medal.medals.emplace_back();
  RoleTable spectator;
  spectator.roles.push_back({0, "Spectator", "", 24});
  Channel roles;
  roles.allowed_roles = {1, 300};
  FloorPlan hall{10, 6, {}, {}, false};
  FloorPlan one_seat;
  one_seat.seats.push_back({5, "", 0, 0});
  ServerHello empty_policy;
  empty_policy.image_policy = ImagePolicy{};
  Auth auth{{1}, {2}, "ann", "", ""};
  AdminResponse piece{{'x'}, true};

  const EncodeCase cases[] = {
      {"nothing", Envelope{}, ""},
      {"request id only", Envelope{7, {}}, "0807"},
      {"empty Hello", Envelope::of(Hello{}), "5200"},
      {"empty ChannelTree", Envelope::of(ChannelTree{}), "a20100"},
      {"empty Error", Envelope::of(Error{}), "9a0600"},
      {"Pong t 0", Envelope::of(Pong{}), "ea0300"},
      {"Ping with request id", Envelope::of(Ping{1, 0}, 5), "0805e203020801"},
      {"priority forever", Envelope::of(forever), "c2010b58ffffffffffffffffff01"},
      {"default medal", Envelope::of(with_medal), "c201026a00"},
      {"Spectator rank", Envelope::of(spectator), "da010f0a0d1209537065637461746f722018"},
      {"clear whisper target 3", Envelope::of(WhisperTarget{3, {}, {}}), "f201020803"},
      {"packed roles", Envelope::of(ChannelUpsert{roles, ""}), "aa01070a05620301ac02"},
      {"empty channel present", Envelope::of(ChannelUpsert{Channel{}, ""}), "aa01020a00"},
      {"channel absent", Envelope::of(ChannelUpsert{}), "aa0100"},
      {"invite for rank 1", Envelope::of(InviteCreate{1, 0, 0, 0, {}, ""}), "c20402" "0801"},
      {"hall 10 by 6", Envelope::of(hall), "a2050408" "0a1006"},
      {"one seat", Envelope::of(one_seat), "a205041a020805"},
      {"present empty policy", Envelope::of(empty_policy), "5a024a00"},
      {"Auth without password", Envelope::of(auth), "620b0a0101120102" "1a03616e6e"},
      {"whisper group key", Envelope::of(Mls{0x80000000u, {}, 0}), "c202060880808080" "08"},
      {"group info, not create", Envelope::of(GroupInfoUpload{2, 3, {9}, false}), "d202070802100" "31a0109"},
      {"admin piece", Envelope::of(piece), "8a0505" "0a01781001"},
      {"user left", Envelope::of(UserLeft{4, 0}), "ca01020804"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string want = to_hex(hex(c.hex));
    EXPECT_EQ(encoded_hex(c.envelope), want);
    EXPECT_EQ(c.envelope.encoded_len(), want.size() / 2);
    auto back = Envelope::decode(hex(c.hex));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.envelope);
  }
}

struct DecodeCase {
  const char* what;
  const char* hex;
  std::optional<Envelope> expect;  // nullopt: invalid
};

Envelope hello(uint32_t minor, std::vector<std::string> caps) {
  Hello h;
  h.minor = minor;
  h.caps = std::move(caps);
  return Envelope::of(h);
}

// Unknown groups of field 15 (unknown everywhere), nested `depth` deep.
std::string nested_groups(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "7b";
  for (int i = 0; i < depth; ++i) s += "7c";
  return s;
}

TEST(EnvelopeDecode, ReadingRules) {
  ServerHello pw;
  pw.password_required = true;
  ServerHello suites;
  suites.mls_suites = {1, 2};
  Auth odd_key;
  odd_key.identity_key = {0xC3, 0x28};
  Channel lobby;
  lobby.id = 1;

  const std::vector<DecodeCase> cases = {
      {"zero bytes", "", Envelope{}},
      {"unknown body 14", "7200", Envelope{}},
      {"unknown body 100", "a20600", Envelope{}},
      {"last body wins", "5200" "5a00", Envelope::of(ServerHello{})},
      {"same body merges", "5203220161" "520508012201 62", hello(1, {"a", "b"})},
      {"request id keeps low 32 bits", "088580808010", Envelope{5, {}}},
      {"bool from varint 2", "5a022802", Envelope::of(pw)},
      {"mls suites unpacked", "5a0438013802", Envelope::of(suites)},
      {"mls suites packed", "5a043a020102", Envelope::of(suites)},
      {"mixed packed and single", "5a053a01013802", Envelope::of(suites)},
      {"bytes may hold any bytes", "62040a02c328", Envelope::of(odd_key)},
      {"channel id keeps low 32 bits", "aa01080a060881808080 10", Envelope::of(ChannelUpsert{lobby, ""})},
      {"unknown fixed64 skipped", "110102030405060708", Envelope{}},
      {"unknown fixed32 skipped", "1501020304", Envelope{}},
      {"unknown varint skipped", "10ffffffff0f", Envelope{}},
      {"nested groups skipped", "1b23280124 1c", Envelope{}},
      {"unknown field inside a body", "5205 7801 0801 00", std::nullopt},
      {"unknown field inside a body skipped", "5204 78010801", hello(1, {})},
      {"100 nested groups fit the budget", nullptr, Envelope{}},
      // invalid
      {"request id as length-delimited", "0a00", std::nullopt},
      {"body as varint", "5000", std::nullopt},
      {"string not UTF-8", "52041202c328", std::nullopt},
      {"join password not UTF-8", "ba01041202c328", std::nullopt},
      {"mismatched end of group", "1b24", std::nullopt},
      {"end of group outside a group", "1c", std::nullopt},
      {"group never ended", "1b2801", std::nullopt},
      {"varint of 11 bytes", "0880808080808080808080 00", std::nullopt},
      {"tenth varint byte above 1", "08ffffffffffffffffff02", std::nullopt},
      {"cut-off varint", "0880", std::nullopt},
      {"key above 32 bits", "808080801000", std::nullopt},
      {"wire type 6", "0e", std::nullopt},
      {"wire type 7", "0f", std::nullopt},
      {"field number 0", "0001", std::nullopt},
      {"length beyond the data", "52050a01", std::nullopt},
      {"field runs across the message end", "52021205 6162636465", std::nullopt},
      {"cut-off packed varint", "5a033a0180", std::nullopt},
      {"unknown fixed64 cut off", "1101020304", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = c.hex ? hex(c.hex) : hex(nested_groups(100));
    auto got = Envelope::decode(data);
    if (c.expect) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.expect);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(EnvelopeDecode, DepthBudgetIsExhaustedOnlyByDeepUnknownGroups) {
  EXPECT_TRUE(Envelope::decode(hex(nested_groups(100))));
  EXPECT_FALSE(Envelope::decode(hex(nested_groups(101))));
  // Inside a body one level is used already.
  auto in_body = [](int depth) {
    Bytes inner = hex(nested_groups(depth));
    Bytes data{0x52};
    ByteWriter w(data);
    w.varint(inner.size());
    w.bytes(inner);
    return data;
  };
  EXPECT_TRUE(Envelope::decode(in_body(99)));
  EXPECT_FALSE(Envelope::decode(in_body(100)));
}

TEST(EnvelopeDecode, UnknownFieldsAreDroppedOnRewrite) {
  // A Channel with an unknown field 15 inside a ChannelUpsert.
  auto env = Envelope::decode(hex("aa0106 0a04 0801 7800"));
  ASSERT_TRUE(env);
  EXPECT_EQ(encoded_hex(*env), "aa01040a020801");
}

TEST(EnvelopeDecode, MergingAnOptionalMessageKeepsEarlierFields) {
  // Two `channel` fields in one ChannelUpsert: the second extends the first.
  auto merged = Envelope::decode(hex("aa0109 0a020801 0a031a0161"));
  ASSERT_TRUE(merged);
  const auto* up = merged->get<ChannelUpsert>();
  ASSERT_TRUE(up && up->channel);
  EXPECT_EQ(up->channel->id, 1u);
  EXPECT_EQ(up->channel->name, "a");
}

TEST(EnvelopeEncode, AdminAnswerOf120001BytesIsThreePieces) {
  // The pieces are cut every 60000 bytes; the sender sets `more` on all but the last.
  const std::size_t total = 120001;
  std::vector<AdminResponse> pieces;
  for (std::size_t at = 0; at < total; at += 60000) {
    const std::size_t n = std::min<std::size_t>(60000, total - at);
    pieces.push_back({Bytes(n, 'x'), at + n < total});
  }
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2].json.size(), 1u);
  for (const auto& p : pieces) {
    auto env = Envelope::of(p, 9);
    Bytes out;
    env.encode(out);
    auto back = Envelope::decode(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, env);
  }
}

}  // namespace
}  // namespace korvan::proto
