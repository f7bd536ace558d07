#pragma once
// Tables of command texts and what each must read as, checked in the three
// entry forms at once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/server/admin/command_args.hpp"

namespace korvan::admin::testing {

using C = Command;
using server::records::CustomRole;
using server::records::Plan;
// Test fixtures have a member named Setup.
using Document = server::records::Setup;

enum class Forms {
  all,        // text, bytes and the parsed value give the same outcome
  text_only,  // a key given twice or a position: the value form differs
};

struct Row {
  std::string json;
  std::optional<Command> want;  // reads as this ...
  std::string error;            // ... or fails with exactly this text
  Forms forms = Forms::all;
};

inline Row reads(std::string json, Command::Variant want) {
  return {std::move(json), Command(std::move(want)), {}, Forms::all};
}
inline Row fails(std::string json, std::string error, Forms forms = Forms::all) {
  return {std::move(json), std::nullopt, std::move(error), forms};
}
// A known key twice: refused in text and bytes; a parsed value holds it once.
inline Row twice(std::string json, std::string key) {
  return fails(std::move(json), "duplicate field `" + key + "`", Forms::text_only);
}

inline std::string outcome(const expected<Command, json::Error>& r) {
  return r ? "reads as " + std::string(r->method()) : r.error().text();
}

inline void check_outcome(const Row& row, const expected<Command, json::Error>& got, const char* form) {
  SCOPED_TRACE(form);
  if (row.want) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == *row.want) << "read as " << got->method();
  } else {
    EXPECT_EQ(outcome(got), row.error);
  }
}

inline void check_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    check_outcome(row, Command::from_json_str(row.json), "text");
    check_outcome(row, Command::from_json_slice(as_bytes(row.json)), "bytes");
    if (row.forms == Forms::all) {
      auto parsed = json::parse(row.json);
      ASSERT_TRUE(parsed) << parsed.error().text();
      check_outcome(row, Command::from_json_value(*parsed), "value");
    }
  }
}

}  // namespace korvan::admin::testing
