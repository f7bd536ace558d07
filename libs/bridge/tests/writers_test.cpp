// The events and records, byte for byte.
#include <gtest/gtest.h>

#include <set>

#include "goldens.hpp"
#include "korvan/base/json.hpp"

namespace korvan::bridge {
namespace {

// Collects the distinct type names of the goldens and compares their number with the alternatives
// of client::UiEvent. A new event without a golden therefore fails here; several goldens for one
// type count once.
TEST(Writers, EventsAsThePageReadsThem) {
  std::set<std::string> types;
  for (const auto& g : test::event_goldens()) {
    EXPECT_EQ(g.written, g.expected) << g.name;
    auto v = json::parse(g.written);
    ASSERT_TRUE(v) << g.name;
    types.insert(v->find("type")->as_string());
  }
  EXPECT_EQ(types.size(), std::variant_size_v<client::UiEvent>);
}

TEST(Writers, RecordsAsThePageReadsThem) {
  for (const auto& g : test::record_goldens()) EXPECT_EQ(g.written, g.expected) << g.name;
}

// These writers append to an object that is already open, each putting a comma before its key. The
// fields of a person keep the order they are written in, not alphabetical order.
TEST(Writers, PersonListAndQuoteInsideAnObject) {
  client::UserView u;
  u.session = 1;
  u.name = "a";
  // NaN has no JSON number, so it is expected as null.
  u.loss_pct = std::numeric_limits<float>::quiet_NaN();
  std::string out = "{\"x\":1";
  write_person_list(out, "users", std::span<const client::UserView>(&u, 1));
  write_quote(out, std::nullopt);
  out += "}";
  EXPECT_EQ(out,
            R"({"x":1,"users":[{"session":1,"name":"a","fingerprint":"","short":"","mute":false,"deaf":false,)"
            R"("server_mute":false,"me":false,"volume":1.0,"rtt_ms":null,"loss_pct":null,"safety":"","role":0,)"
            R"("waiting":false,"custom_roles":[],"priority_until":0,"bot":false,"medals":[],"seat":0}],)"
            R"("quote":null})");
  std::string quoted = "{";
  // The final true drops the leading comma, for a quote that is the object's first field.
  write_quote(quoted, e2e::Quote{"n", "t\""}, true);
  EXPECT_EQ(quoted + "}", R"({"quote":{"name":"n","text":"t\""}})");
}

}  // namespace
}  // namespace korvan::bridge
