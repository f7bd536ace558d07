#pragma once
// Problem reports to the maker: the redaction of everything that goes in,
// the report with its preview, its ZIP, the signed envelope and the upload.
// Shared by the desktop program and the server.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/net/http.hpp"
#include "korvan/base/version.hpp"

namespace korvan::problem {

inline constexpr std::size_t kMaxZip = 5'242'880;
inline constexpr std::size_t kMaxNote = 2000;
inline constexpr std::string_view kVersion = kBuildVersion;
inline constexpr std::string_view kLabel = "korvan-problem-v0";
inline constexpr std::chrono::seconds kFresh{900};

// --- redaction ---
std::string redact(std::string_view text);
std::string redact_scan(std::string_view token);
bool is_secret_key(std::string_view key);
bool is_ip_literal(std::string_view text);
void redact_json(json::Value& value);
// Trimmed, redacted, at most 2000 characters.
std::string clean_note(std::string_view note);

// --- the report ---
struct ReportEntry {
  std::string name;
  std::string text;
  bool operator==(const ReportEntry&) const = default;
};

// When a report is made: the monotonic instant for its age, Unix seconds
// for the text of its summary and the dates of its ZIP.
struct Moment {
  std::chrono::steady_clock::time_point steady;
  std::uint64_t unix_s = 0;
  static Moment now();
};

struct ProblemReport {
  std::string kind;  // "app" or "server"
  std::string note;  // cleaned
  std::vector<ReportEntry> entries;
  std::chrono::steady_clock::time_point created;
  bool is_feedback = false;

  // A problem report that opens with its summary "overzicht.txt".
  static ProblemReport create(std::string_view kind, std::string_view note, std::string_view details,
                              Moment at = Moment::now());
  // Only the note; packs to nothing.
  static ProblemReport feedback(std::string_view kind, std::string_view note, Moment at = Moment::now());

  // Redacted, then written indented by two spaces.
  void add_entry(std::string name, json::Value value);
  void add_text(std::string name, std::string_view text);

  bool is_fresh() const { return is_fresh(std::chrono::steady_clock::now()); }
  bool is_fresh(std::chrono::steady_clock::time_point now) const;
  json::Value preview(std::uint64_t unix_s) const;
  json::Value preview() const;
  bool operator==(const ProblemReport&) const = default;
};

// The system's name and version (Linux: os-release and the kernel release).
std::string os_description();
// MS-DOS time and date of a UTC time; years clamp to 1980 and 2107.
std::pair<std::uint16_t, std::uint16_t> dos_time_date(std::uint64_t unix_s);
// The archive of the entries, dated `unix_s`; empty for feedback.
Bytes zip_pack(const ProblemReport& report, std::uint64_t unix_s);
Bytes zip_pack(const ProblemReport& report);
// "YYYY-MM-DD HH:MM:SS"
std::string format_utc(std::uint64_t unix_s);

// --- the upload ---
struct ProblemError {
  enum class Kind {
    too_large,  // the packed report is over the limit
    network,    // the request or its answer failed: the HTTP error's text
    answered,   // the collector refused: its own `code` ("http" when it gave none)
  };
  Kind kind = Kind::network;
  std::string code;
  std::string detail;

  // "too_large", "network" or the collector's code
  std::string_view code_text() const;
  const std::string& text() const { return detail; }
  bool operator==(const ProblemError&) const = default;
};

std::string problem_envelope(const identity::Identity& id, const ProblemReport& report, std::string_view code,
                             std::uint64_t unix_s);
// KORVAN_PROBLEM_URL, else beside the public server list.
std::string problem_url();
// Blocks up to a minute.
expected<std::string, ProblemError> problem_upload(const identity::Identity& id, const ProblemReport& report,
                                                   std::string_view code, const http::Seams& seams = {});
json::Value outcome_json(const expected<std::string, ProblemError>& result);

}  // namespace korvan::problem
