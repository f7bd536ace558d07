#pragma once
// One line of blackbox.jsonl: a signed, hash-chained record of one change.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvan/server/records/common.hpp"

namespace korvan::server::records {

struct Entry {
  std::uint64_t n = 0;
  std::uint64_t at_ms = 0;
  std::string who;
  std::string action;
  Value detail;  // objects keep their members sorted by name
  std::string prev;
  std::string hash;
  std::string sig;

  bool operator==(const Entry&) const = default;

  // The compact line, without a line end; the same entry always gives the same bytes.
  std::string write_json() const;
  void write_json(std::string& out) const;
  static expected<Entry, server::Error> from_json_slice(std::string_view line);
  // The "blackbox.list" answer: one name-sorted object per entry.
  static Value list_to_json(std::span<const Entry> entries);
};

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::Entry)
