// The law every described record keeps: what a layout writes reads back as
// the same value, with every optional field present and with all absent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvan/server/start_error.hpp"
#include "record_samples.hpp"

namespace korvan::server::records {
namespace {

// Hides the record's type behind a function, so that one array can hold the laws of many unrelated
// types.
struct Law {
  std::string record;
  std::function<void(Layout)> check;
};

// The filled sample and the default value, written and read back as text
// (files) and as an already parsed value (arguments of commands).
template <class T>
Law law(std::string record, T full) {
  // The sample is captured by copy because the check runs long after this call has returned.
  return {std::move(record), [full](Layout layout) {
            // T needs a default constructor and ==, and the default value matters as much as the
            // sample: it covers the absent optionals and empty lists. A failed ASSERT returns from
            // this lambda, so the second value is then not tried for this layout, while the other
            // layouts and records still run.
            for (const T& x : {full, T{}}) {
              const Value v = json::to_value(x, layout);
              const std::string text = layout == Layout::file ? json::pretty(v) : json::compact(v);
              // Reading goes both ways because the text passes through the parser and the value
              // does not: a fault in one path would not show in the other.
              auto from_text = json::read_text<T>(text);
              ASSERT_TRUE(from_text) << text << "\n" << from_text.error().text();
              // Comparing inside EXPECT_TRUE and streaming the text makes a failure show the JSON
              // that was written, without a printer for each record type.
              EXPECT_TRUE(*from_text == x) << text;
              auto from_value = json::read_content<T>(v);
              ASSERT_TRUE(from_value) << text << "\n" << from_value.error().text();
              EXPECT_TRUE(*from_value == x) << text;
            }
          }};
}

// A new described record joins the law by a sample with its optional fields filled and one row
// here; nothing finds records by itself.
TEST(RecordLaw, WrittenInEachLayoutReadsBackEqual) {
  // The name in each row serves only to label failures. The last row builds its sample in place,
  // the others take theirs from the samples header.
  const Law laws[] = {
      law("Entry", samples::entry()),
      law("Seen", samples::seen()),
      law("Row", samples::row()),
      law("PersonSample", samples::person_sample()),
      law("PerfSample", samples::perf_sample()),
      law("BanRecord", samples::ban()),
      law("MemberRecord", samples::member()),
      law("MemberRoles", samples::member_roles()),
      law("MedalRecord", samples::medal()),
      law("InviteRecord", samples::invite()),
      law("LogLine", samples::log_line()),
      law("RankRole", samples::rank_role()),
      law("VerifyResult", samples::verify()),
      law("CustomRole", samples::custom_role()),
      law("ChannelRow", samples::channel_row()),
      law("RoleRow", samples::role_row()),
      law("MemberRow", samples::member_row()),
      law("MedalRow", samples::medal_row()),
      law("Setup", samples::setup()),
      law("Seat", samples::seat()),
      law("Table", samples::table()),
      law("Plan", samples::plan()),
      law("Auto", samples::auto_steward()),
      law("ReportSchedule", samples::report_schedule()),
      law("AiSettings", samples::ai_settings()),
      law("PersonLine", samples::person_line()),
      law("EventLine", samples::event_line()),
      law("Counts", samples::counts()),
      law("Perf", samples::perf()),
      law("Point", samples::point()),
      law("Conclusion", samples::conclusion()),
      law("Report", samples::report()),
      law("Archive", samples::archive()),
      law("ChannelOptions", samples::channel_options()),
      law("Listing", samples::listing()),
      law("RelayLimits", samples::relay_limits()),
      law("Settings", samples::settings()),
      law("RelayLimitsArgs", samples::relay_limits_args()),
      law("RoleEditArgs", samples::role_edit_args()),
      law("MedalGiveArgs", samples::medal_give_args()),
      law("MedalTakeArgs", samples::medal_take_args()),
      law("FloorSeatArgs", samples::floor_seat_args()),
      law("AnnounceArgs", samples::announce_args()),
      law("InviteCreateArgs", samples::invite_create_args()),
      law("ProblemReportArgs", samples::problem_report_args()),
      law("StartError", start_error::StartError{"port_in_use", 33710, 33700}),
  };
  for (const auto& l : laws) {
    // The layout is passed to the writer alone; the readers are not told which one they get, so
    // both forms must be readable as they are.
    for (auto layout : {Layout::file, Layout::answer}) {
      // Without this trace a failure would point at the shared lambda and not say which record or
      // layout broke the law.
      SCOPED_TRACE(l.record + (layout == Layout::file ? " (file)" : " (answer)"));
      l.check(layout);
    }
  }
}

}  // namespace
}  // namespace korvan::server::records
