/*
 * Checks three broker helpers: the address of the server list taken from the environment, TURN
 * credentials read from JSON, and the TURN endpoints picked from a list of URLs. The first two run
 * a table row by row and print the input that failed. The third passes one whole list in a single
 * call, because order and removal of duplicates only show across several URLs. Its names are
 * answered by a lambda, so no DNS is needed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvan/net/broker.hpp"

namespace korvan::broker {
namespace {

using Ep = net::Udp::endpoint;
Ep ep(const char* ip, std::uint16_t port) { return Ep(asio::ip::make_address(ip), port); }

// The variable changes before each call, so server_list_url() has to read the environment every
// time and may not keep its first answer. Blanks around the value and slashes at its end go; "/"
// is left with nothing and falls back to the built-in address, as an empty value does.
TEST(Broker, ServerListUrl) {
  struct Case {
    const char* value;
    std::string want;
  };
  const Case cases[] = {
      {"  https://list.test/base/ \t", "https://list.test/base"},
      {"https://list.test//", "https://list.test"},
      {"/", std::string(kDefaultListUrl)},
      {"   ", std::string(kDefaultListUrl)},
      {"", std::string(kDefaultListUrl)},
  };
  for (const auto& c : cases) {
    ::setenv("KORVAN_LIST_URL", c.value, 1);
    EXPECT_EQ(server_list_url(), c.want) << "'" << c.value << "'";
  }
  ::setenv("KORVAN_LIST_URL", "https://list.test", 1);
  EXPECT_TRUE(std::string(kDefaultListUrl).ends_with("/wp-json/orvelnet/v1/korvan/servers"));
}

TEST(Broker, TurnCredentialsFromJson) {
  struct Case {
    const char* json;
    std::optional<TurnCredentials> want;
  };
  // A ttl that is missing, negative or not a number becomes 3600 and does not spoil the
  // credentials. Entries of urls that are not strings are passed over, but at least one string has
  // to remain.
  const Case cases[] = {
      {R"({"urls":"turn:a","username":"u","credential":"c","ttl":60})", TurnCredentials{{"turn:a"}, "u", "c", 60}},
      {R"({"urls":["turn:a",5,"turn:b"],"username":"u","credential":"c"})",
       TurnCredentials{{"turn:a", "turn:b"}, "u", "c", 3600}},
      {R"({"urls":"turn:a","username":"u","credential":"c","ttl":-5})", TurnCredentials{{"turn:a"}, "u", "c", 3600}},
      {R"({"urls":"turn:a","username":"u","credential":"c","ttl":"60"})", TurnCredentials{{"turn:a"}, "u", "c", 3600}},
      {R"({"urls":[],"username":"u","credential":"c"})", std::nullopt},
      {R"({"urls":[1],"username":"u","credential":"c"})", std::nullopt},
      {R"({"urls":"turn:a","credential":"c"})", std::nullopt},
      {R"({"urls":"turn:a","username":"u","credential":7})", std::nullopt},
      {R"(["turn:a"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    // Stops the test on a row that is not valid JSON, since the next line dereferences the result.
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(TurnCredentials::from_json(*v), c.want) << c.json;
  }
}

TEST(Broker, TurnServers) {
  const Resolver resolve = [](const std::string& host, std::uint16_t) -> std::vector<asio::ip::address> {
    if (host == "a") return {asio::ip::make_address("2001:db8::1"), asio::ip::make_address("192.0.2.1")};
    if (host == "b") return {asio::ip::make_address("192.0.2.2")};
    if (host == "v6only") return {asio::ip::make_address("2001:db8::2")};
    std::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (!ec) return {a};
    return {};
  };
  const std::vector<std::string> urls = {
      "turn:a:443",                    // kept, after the 3478 one
      "turn:a:3478?transport=udp",     // kept, first
      "turn:b:5349?transport=tcp",     // another transport
      "turns:b:5349",                  // secure TURN is not used
      "turn:a:3478?foo=1&TRANSPORT=UDP",  // the same address again
      "turn:b",                        // default port 3478, second
      "turn:[2001:db8::5]:3478",       // bracketed IPv6 is never used
      "turn:v6only:3478",              // no IPv4 answer
      "turn:nowhere:3478",             // no answer at all
      "turn:b:80?",                    // empty query counts as none
      "turn:b:+81",
      "turn:b:",                       // empty port
      "turn:b:99999",
      "stun:b:3478",
  };
  // Port 3478 comes first and the rest follow, each group in the order of the list: a:3478 and
  // b:3478, then a:443, b:80 and b:81.
  EXPECT_EQ(turn_servers(urls, resolve),
            (std::vector<Ep>{ep("192.0.2.1", 3478), ep("192.0.2.2", 3478), ep("192.0.2.1", 443), ep("192.0.2.2", 80),
                             ep("192.0.2.2", 81)}));
  EXPECT_TRUE(turn_servers({}, resolve).empty());
}

}  // namespace
}  // namespace korvan::broker
