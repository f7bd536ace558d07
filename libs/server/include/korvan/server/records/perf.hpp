#pragma once
// Performance history: the short line of perf.jsonl and the samples that
// "replay" answers with.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/server/records/common.hpp"

namespace korvan::server::records {

// One person in a perf.jsonl line, always an array of six values.
struct Seen {
  std::string name;
  std::string fingerprint;  // its first 16 characters
  std::uint32_t ping_ms = 0;
  std::uint32_t loss_permille = 0;
  std::uint32_t jitter_ms = 0;
  std::uint8_t relay = 0;

  bool operator==(const Seen&) const = default;

  // Reads the value of `p`: an array of Seen arrays.
  static expected<std::vector<Seen>, server::Error> from_json_slice(std::string_view text);
};

struct PersonSample {
  std::string name;
  std::string fingerprint;
  std::uint32_t channel = 0;
  std::uint32_t ping_ms = 0;
  std::uint32_t loss_permille = 0;
  std::uint32_t jitter_ms = 0;
  bool relay = false;
  bool bot = false;  // an AI participant

  bool operator==(const PersonSample&) const = default;
};

struct PerfSample {
  std::uint64_t at_ms = 0;
  std::vector<PersonSample> people;
  std::uint32_t kbps_in = 0;
  std::uint32_t kbps_out = 0;
  std::optional<float> cpu_pct;
  std::optional<std::uint32_t> mem_mb;

  bool operator==(const PerfSample&) const = default;
  // The "replay" answer's `samples`.
  static Value list_to_json(std::span<const PerfSample> samples);
};

// One line of perf.jsonl.
struct Row {
  std::uint64_t t = 0;
  std::uint32_t i = 0;
  std::uint32_t o = 0;
  std::optional<float> c;  // CPU percent to one decimal
  std::optional<std::uint32_t> m;
  std::vector<Seen> p;

  bool operator==(const Row&) const = default;

  static Row from_sample(const PerfSample& s);
  std::string write_json() const;
  static expected<Row, server::Error> from_json_slice(std::string_view line);
};

// x * 10 rounded half away from zero, divided by 10, all in 32-bit floats.
float round_tenth(float x);

// One finding of the status answer's "insights": its code and the figures
// that code names; the others are left out.
struct Insight {
  std::string code;
  std::optional<std::string> name{};
  std::optional<double> pct{};
  std::optional<bool> only_them{};
  std::optional<std::uint64_t> since_ms{};
  std::optional<std::uint32_t> ms{};
  std::optional<std::uint64_t> people{};
  std::optional<std::uint64_t> ping_ms{};
  std::optional<std::uint64_t> hour{};

  bool operator==(const Insight&) const = default;
  Value to_json() const;
};

}  // namespace korvan::server::records

KORVAN_RECORD(korvan::server::records::Seen)
KORVAN_RECORD(korvan::server::records::Row)
KORVAN_RECORD(korvan::server::records::PersonSample)
KORVAN_RECORD(korvan::server::records::PerfSample)
KORVAN_RECORD(korvan::server::records::Insight)
