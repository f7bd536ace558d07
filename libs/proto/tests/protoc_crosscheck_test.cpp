// Our codec against the code protoc generates from korvan.proto: for random
// messages of every body type both write the same bytes and read each other's.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>

#include "korvan.pb.h"
#include "korvan/base/encoding.hpp"
#include "test_util.hpp"

namespace korvan::proto {
namespace {

namespace gp = google::protobuf;

class RandomFiller {
 public:
  explicit RandomFiller(std::uint32_t seed) : rng_(seed) {}

  void fill(gp::Message* m, int depth) {
    const gp::Descriptor* d = m->GetDescriptor();
    const gp::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      if (f->containing_oneof()) continue;
      if (f->is_repeated()) {
        const int n = static_cast<int>(pick(4));
        for (int k = 0; k < n; ++k) add(m, r, f, depth);
      } else if (pick(3) != 0) {
        set(m, r, f, depth);
      }
    }
  }

  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  std::uint64_t number(int bits) {
    switch (pick(5)) {
      case 0: return 0;
      case 1: return pick(128);
      case 2: return pick(1u << 14);
      case 3: return bits == 64 ? ~0ull : 0xFFFFFFFFull;
      default: return rng_() & (bits == 64 ? ~0ull : 0xFFFFFFFFull);
    }
  }

  std::string text() {
    static const char* const pieces[] = {"a", "Lobby", " ", "é", "€", "🎮", "\"", "\\", "\n", "Ω"};
    std::string s;
    const auto n = pick(6);
    for (std::uint64_t i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s;
  }

  std::string bytes() {
    std::string s(pick(40), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

 private:
  void set(gp::Message* m, const gp::Reflection* r, const gp::FieldDescriptor* f, int depth) {
    using T = gp::FieldDescriptor;
    switch (f->cpp_type()) {
      case T::CPPTYPE_UINT32: r->SetUInt32(m, f, static_cast<std::uint32_t>(number(32))); break;
      case T::CPPTYPE_UINT64: r->SetUInt64(m, f, number(64)); break;
      case T::CPPTYPE_BOOL: r->SetBool(m, f, pick(2)); break;
      case T::CPPTYPE_STRING: r->SetString(m, f, f->type() == T::TYPE_BYTES ? bytes() : text()); break;
      case T::CPPTYPE_MESSAGE:
        if (depth < 4) fill(r->MutableMessage(m, f), depth + 1);
        break;
      default: FAIL() << "field kind not in korvan.v0: " << f->full_name();
    }
  }
  void add(gp::Message* m, const gp::Reflection* r, const gp::FieldDescriptor* f, int depth) {
    using T = gp::FieldDescriptor;
    switch (f->cpp_type()) {
      case T::CPPTYPE_UINT32: r->AddUInt32(m, f, static_cast<std::uint32_t>(number(32))); break;
      case T::CPPTYPE_STRING: r->AddString(m, f, f->type() == T::TYPE_BYTES ? bytes() : text()); break;
      case T::CPPTYPE_MESSAGE: fill(r->AddMessage(m, f), depth + 1); break;
      default: FAIL() << "repeated kind not in korvan.v0: " << f->full_name();
    }
  }

  std::mt19937_64 rng_;
};

TEST(ProtocCrossCheck, SchemaListsTheBodiesInPositionOrder) {
  const gp::OneofDescriptor* body = korvan::v0::Envelope::descriptor()->FindOneofByName("body");
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(static_cast<std::size_t>(body->field_count()), kBodyCount);
  for (int i = 0; i < body->field_count(); ++i) {
    EXPECT_EQ(static_cast<std::uint32_t>(body->field(i)->number()), kBodyField[i]);
    EXPECT_EQ(body->field(i)->message_type()->name(), body_name(static_cast<std::size_t>(i)));
  }
}

TEST(ProtocCrossCheck, RandomMessagesOfEveryBodyType) {
  const gp::Descriptor* env_desc = korvan::v0::Envelope::descriptor();
  const gp::OneofDescriptor* body = env_desc->FindOneofByName("body");
  RandomFiller rnd(20261216);
  for (int i = 0; i < body->field_count(); ++i) {
    const gp::FieldDescriptor* f = body->field(i);
    SCOPED_TRACE(f->name());
    for (int round = 0; round < 40; ++round) {
      korvan::v0::Envelope theirs;
      theirs.set_request_id(static_cast<std::uint32_t>(rnd.number(32)));
      rnd.fill(theirs.GetReflection()->MutableMessage(&theirs, f), 1);
      std::string their_bytes;
      ASSERT_TRUE(theirs.SerializeToString(&their_bytes));

      auto ours = Envelope::decode(as_bytes(their_bytes));
      ASSERT_TRUE(ours) << to_hex(as_bytes(their_bytes));
      ASSERT_TRUE(ours->body);
      EXPECT_EQ(ours->body->index(), static_cast<std::size_t>(i));

      Bytes our_bytes;
      ours->encode(our_bytes);
      EXPECT_EQ(ours->encoded_len(), our_bytes.size());
      ASSERT_EQ(to_hex(our_bytes), to_hex(as_bytes(their_bytes)));

      korvan::v0::Envelope again;
      ASSERT_TRUE(again.ParseFromArray(our_bytes.data(), static_cast<int>(our_bytes.size())));
      EXPECT_TRUE(gp::util::MessageDifferencer::Equals(theirs, again));

      std::string their_text;
      gp::TextFormat::PrintToString(theirs, &their_text);
      EXPECT_EQ(to_text(*ours), their_text);
    }
  }
}

TEST(ProtocCrossCheck, MergedAndUnpackedFormsReadAlike) {
  // protoc's parser and ours agree on merge, replace and unpacked repeated fields.
  const char* inputs[] = {
      "5203220161" "520508012201 62",  // same body twice: merge
      "5200" "5a00",                   // another body: replace
      "5a0438013802",                  // unpacked suites
      "aa0109 0a020801 0a031a0161",    // optional message merged
      "1b23280124 1c 5200",            // unknown group before a body
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    const Bytes data = test::hex(in);
    korvan::v0::Envelope theirs;
    ASSERT_TRUE(theirs.ParseFromArray(data.data(), static_cast<int>(data.size())));
    theirs.DiscardUnknownFields();
    auto ours = Envelope::decode(data);
    ASSERT_TRUE(ours);
    Bytes our_bytes;
    ours->encode(our_bytes);
    EXPECT_EQ(to_hex(our_bytes), to_hex(as_bytes(theirs.SerializeAsString())));
  }
}

}  // namespace
}  // namespace korvan::proto
