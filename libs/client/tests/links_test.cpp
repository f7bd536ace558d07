/*
 * Checks how link and address texts are taken apart, mostly by tables of input and expected
 * result. parse_link only splits the text, resolve_link also demands a usable key and a direct
 * address, and resolve_address turns a text into an endpoint.
 */
#include <gtest/gtest.h>

#include "korvan/base/encoding.hpp"
#include "korvan/client/links.hpp"

using namespace korvan;
using namespace korvan::client;

namespace {

struct LinkCase {
  std::string_view text;
  // Empty when the text is not accepted as a link at all.
  std::optional<ParsedLink> want;
};

TEST(ClientLinks, ParseTable) {
  using P = ParsedLink;
  // In korvan links the last of several equal keys wins, so k=one&k=two gives two. Escapes are
  // decoded in values but not in the host, a broken one stays as written (%41%4 becomes A%4), and
  // a byte that is not UTF-8 becomes the replacement character. In web links the port inside a is
  // dropped: q takes its place, or 33700 when the last q is missing, empty, out of range or no
  // number.
  const LinkCase cases[] = {
      {"korvan://relay/abcde12345", P{"relay:ABCDE12345", {}, {}}},
      {"  korvan://relay/abcde12345/  ", P{"relay:ABCDE12345", {}, {}}},
      {"korvan://relay/", P{"relay", {}, {}}},
      {"korvan://host:5///", P{"host:5", {}, {}}},
      {"korvan://///", std::nullopt},
      {"korvan://h/?k=one&k=two&i=CODE&x=1&kk=3", P{"h", "two", "CODE"}},
      {"korvan://h%41/?k=%41%4", P{"h%41", "A%4", {}}},
      {"korvan://h/?i=a+b%zz%+5", P{"h", {}, std::string("a+b%zz\x05")}},
      {"korvan://h/?i=%FF", P{"h", {}, "\xEF\xBF\xBD"}},
      {"KORVAN://h/?k=x", std::nullopt},
      {"https://web/#a=example.org:9&q=443&k=K&t=1", P{"example.org:443", "K", {}}},
      {"https://web/#a=example.org:9", P{"example.org:33700", {}, {}}},
      {"https://web/#a=[::1]:9&i=I", P{"[::1]:33700", {}, "I"}},
      {"https://web/#a=fe80::1", P{"fe80::1:33700", {}, {}}},
      {"https://web/#a=h&q=+443", P{"h:443", {}, {}}},
      {"https://web/#a=h&q=70000", P{"h:33700", {}, {}}},
      {"https://web/#a=h&q=", P{"h:33700", {}, {}}},
      {"https://web/#a=h&q=-1", P{"h:33700", {}, {}}},
      {"https://web/#a=h&q=+", P{"h:33700", {}, {}}},
      {"https://web/#a=h&q=1&q=x", P{"h:33700", {}, {}}},
      {"https://web/#k=K&q=1", std::nullopt},
      {"just-a-host:33700", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_link(c.text), c.want) << c.text;
}

TEST(ClientLinks, ResolveLinkNeedsAValidKeyAndNoRelay) {
  auto id = identity::Identity::generate();
  const std::string k = to_base64url(id.public_key());
  auto ok = resolve_link("korvan://10.0.0.2:33700/?k=" + k + "&i=x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->address, "10.0.0.2:33700");
  EXPECT_EQ(ok->key.bytes(), id.public_key());
  EXPECT_FALSE(resolve_link("korvan://10.0.0.2/"));
  EXPECT_FALSE(resolve_link("korvan://10.0.0.2/?k=!!!"));
  // Well-formed Base64, but 31 bytes are not a key.
  EXPECT_FALSE(resolve_link("korvan://10.0.0.2/?k=" + to_base64url(Bytes(31, 1))));
  // The key is good here, so the relay address alone causes the refusal.
  EXPECT_FALSE(resolve_link("korvan://relay/abc/?k=" + k));
}

TEST(ClientLinks, ResolveAddress) {
  struct Case {
    std::string_view in;
    // Empty when only the port is compared, since a looked-up name may give an IPv4 or an IPv6
    // address.
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:5000"},
      {"127.0.0.1", "127.0.0.1:33700"},
      {"[::1]:5000", "[::1]:5000"},
      {"[::1]", "[::1]:33700"},
      {"localhost:+7", ""},  // a name: looked up, with its port
  };
  for (const auto& c : cases) {
    auto r = resolve_address(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    if (!c.want.empty()) EXPECT_EQ(endpoint_text(*r), c.want);
    else EXPECT_EQ(r->port(), 7);
  }
}

}  // namespace
