// The RFC 9605 vectors that apply to suite 5, and the replay window.
#include <gtest/gtest.h>

#include "korvan/crypto/sframe/sframe.hpp"
#include "mls_json.hpp"

using namespace korvan;

namespace {

TEST(SframeVectors, HeadersAndSuite5) {
  auto file = mls_json::load(mls_json::vectors_dir() + "/sframe/rfc9605.json");
  ASSERT_TRUE(file);
  // Counted so that a missing or shrunken table cannot pass: with no entries the loop body would
  // not run and nothing would be compared.
  int headers = 0;
  for (const auto& h : (*file)["header"].items) {
    Bytes out;
    ByteWriter w(out);
    sframe::encode_header(w, h["kid"].u64(), h["ctr"].u64());
    EXPECT_EQ(out, h["encoded"].bytes()) << h["kid"].text << " " << h["ctr"].text;
    ByteReader r(out);
    sframe::Header d;
    ASSERT_TRUE(sframe::decode_header(r, d));
    EXPECT_EQ(d.kid, h["kid"].u64());
    EXPECT_EQ(d.ctr, h["ctr"].u64());
    ++headers;
  }
  EXPECT_GT(headers, 200);
  int suite5 = 0;
  for (const auto& c : (*file)["sframe"].items) {
    if (c["cipher_suite"].u64() != 5) continue;
    ++suite5;
    auto ks = sframe::derive(c["base_key"].bytes(), c["kid"].u64());
    EXPECT_EQ(ks.key, c["sframe_key"].bytes());
    EXPECT_EQ(ks.salt, c["sframe_salt"].bytes());
    auto ct = sframe::seal(ks, c["kid"].u64(), c["ctr"].u64(), c["pt"].bytes(), c["metadata"].bytes());
    ASSERT_TRUE(ct);
    EXPECT_EQ(*ct, c["ct"].bytes());
    auto pt = sframe::open(ks, c["ct"].bytes(), c["metadata"].bytes());
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->payload, c["pt"].bytes());
    auto bad = c["ct"].bytes();
    // The last byte belongs to the tag, so this leaves header and ciphertext intact and tests
    // authentication alone.
    bad.back() ^= 1;
    EXPECT_FALSE(sframe::open(ks, bad, c["metadata"].bytes()));
    // Sealed behind what a reused buffer holds already: the same frame. A key
    // that cannot seal leaves the buffer as it was.
    Bytes behind = {0xAA, 0xBB}, expected = behind;
    const Bytes vector_ct = c["ct"].bytes();
    expected.insert(expected.end(), vector_ct.begin(), vector_ct.end());
    ASSERT_TRUE(sframe::seal_into(ks, c["kid"].u64(), c["ctr"].u64(), c["pt"].bytes(), c["metadata"].bytes(), behind));
    EXPECT_EQ(behind, expected);
    // The salt is combined with the counter to form the nonce, and 5 bytes are too few for the 12
    // that AES-GCM takes here. The buffer is compared again to show that the failed call added
    // nothing.
    const sframe::KeySalt broken{ks.key, Bytes(5, 1), nullptr};
    EXPECT_FALSE(sframe::seal_into(broken, c["kid"].u64(), c["ctr"].u64(), c["pt"].bytes(), {}, behind));
    EXPECT_EQ(behind, expected);

    // The key schedule kept with the key must seal exactly as a fresh one,
    // with metadata and without, and each must open the other's frames.
    sframe::KeySalt fresh{ks.key, ks.salt, nullptr};
    for (const Bytes& meta : {c["metadata"].bytes(), Bytes{}})
      for (std::uint64_t ctr : {c["ctr"].u64(), std::uint64_t{0}, std::uint64_t{1} << 40}) {
        auto kept = sframe::seal(ks, c["kid"].u64(), ctr, c["pt"].bytes(), meta);
        auto once = sframe::seal(fresh, c["kid"].u64(), ctr, c["pt"].bytes(), meta);
        ASSERT_TRUE(kept && once);
        EXPECT_EQ(*kept, *once);
        auto a = sframe::open(fresh, *kept, meta);
        auto b = sframe::open(ks, *once, meta);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->payload, c["pt"].bytes());
        EXPECT_EQ(b->header.ctr, ctr);
      }
  }
  EXPECT_EQ(suite5, 1);
}

// acceptable just asks, and record marks a counter as used. The window reaches back 128 counters
// from the highest one recorded: after 200 it covers 73 to 200, so 72 is refused even though it
// was not seen. Late counters inside the window are taken once, and a jump ahead, as to 1000, is
// fine.
TEST(SframeReplay, WindowOf128) {
  sframe::ReplayWindow w;
  EXPECT_TRUE(w.acceptable(5));
  w.record(5);
  EXPECT_FALSE(w.acceptable(5));
  EXPECT_TRUE(w.acceptable(4));
  w.record(200);
  EXPECT_FALSE(w.acceptable(72)) << "below the window";
  EXPECT_TRUE(w.acceptable(73));
  w.record(73);
  EXPECT_FALSE(w.acceptable(73));
  EXPECT_TRUE(w.acceptable(199));
  w.record(199);
  EXPECT_FALSE(w.acceptable(199));
  EXPECT_TRUE(w.acceptable(1000));
}

}  // namespace
