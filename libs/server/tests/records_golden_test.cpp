// The written forms of the server's records, byte for byte: each layout of
// each record against the text its writer produced when the form was fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "korvan/server/core/start_error.hpp"
#include "record_samples.hpp"
#include "korvan/testing/golden.hpp"

namespace korvan::server::records {
namespace {

// Pairs a golden file with the call that produces its text.
struct Golden {
  std::string name;  // file name under tests/golden without ".json"
  // Run only when the test reaches this entry, so a failure while writing is reported under the
  // entry's name.
  std::function<std::string()> text;
};

// Lets a single record go to a writer that takes a list, without copying it. The span only points
// at x, so x must outlive it; in the calls below x is a parameter of the lambda that makes the
// call.
template <class T>
std::span<const T> one(const T& x) {
  return std::span<const T>(&x, 1);
}

// Every record in its filled and its empty form, in each layout it is written in.
std::vector<Golden> goldens() {
  using json::compact;
  std::vector<Golden> g;
  // Adds two entries per record: the filled sample under the given name and a value-initialised
  // one under the name with ".empty". The lambdas capture by copy because they run after this
  // function has returned.
  auto both = [&](const std::string& name, auto full, auto write) {
    g.push_back({name, [=] { return write(full); }});
    // full is a by-value parameter, so decltype gives the plain record type and the braces build
    // it with its defaults.
    g.push_back({name + ".empty", [=] { return write(decltype(full){}); }});
  };
  both("entry.file", samples::entry(), [](const Entry& e) { return e.write_json(); });
  both("entry.answer", samples::entry(), [](const Entry& e) { return compact(Entry::list_to_json(one(e))); });
  both("row.file", samples::row(), [](const Row& r) { return r.write_json(); });
  both("perf_sample.answer", samples::perf_sample(),
       [](const PerfSample& s) { return compact(PerfSample::list_to_json(one(s))); });
  both("ban.answer", samples::ban(), [](const BanRecord& b) { return compact(b.to_json()); });
  both("member.answer", samples::member(),
       [](const MemberRecord& m) { return compact(MemberRecord::list_to_json(one(m))); });
  both("member_roles.answer", samples::member_roles(),
       [](const MemberRoles& m) { return compact(MemberRoles::list_to_json(one(m))); });
  both("medal.answer", samples::medal(), [](const MedalRecord& m) { return compact(m.to_json()); });
  both("invite.answer", samples::invite(), [](const InviteRecord& r) { return compact(r.to_json()); });
  both("log_line.answer", samples::log_line(),
       [](const LogLine& l) { return compact(LogLine::list_to_json(one(l))); });
  both("rank_role.answer", samples::rank_role(),
       [](const RankRole& r) { return compact(RankRole::list_to_json(one(r))); });
  both("verify.answer", samples::verify(), [](const VerifyResult& v) { return compact(v.to_json()); });
  // Built from two flags and not from a record, so it has no empty form and bypasses both().
  g.push_back({"update_settings.answer", [] { return compact(update_settings_json(true, false)); }});
  both("custom_role.answer", samples::custom_role(), [](const CustomRole& r) { return compact(r.to_json()); });
  both("setup.file", samples::setup(), [](const Setup& s) { return s.to_json_text(); });
  both("setup.answer", samples::setup(), [](const Setup& s) { return compact(s.to_json()); });
  both("plan.file", samples::plan(), [](const Plan& p) { return p.to_json_text(); });
  both("plan.answer", samples::plan(), [](const Plan& p) { return compact(p.to_json()); });
  both("ai_settings.file", samples::ai_settings(), [](const AiSettings& s) { return s.to_file_text(); });
  both("ai_settings.answer", samples::ai_settings(), [](const AiSettings& s) { return compact(s.to_json()); });
  both("report.answer", samples::report(), [](const Report& r) { return compact(r.to_json()); });
  both("archive.file", samples::archive(), [](const Archive& a) { return a.to_json_text(); });
  both("channel_options.file", samples::channel_options_map(),
       [](const ChannelOptionsMap& m) { return compact(channel_options::to_file_value(m)); });
  // The file and answer forms come from different functions, so each has its own golden name even
  // where the samples are shared.
  both("listing.file", samples::listing(), [](const Listing& l) { return compact(l.to_file_value()); });
  both("listing.answer", samples::listing(), [](const Listing& l) { return compact(l.to_json()); });
  both("relay_limits.file", samples::relay_limits(), [](const RelayLimits& r) { return compact(r.to_file_value()); });
  both("listing_status.answer", samples::listing_status(), [](const ListingStatus& l) { return compact(l.to_json()); });
  both("relay_status.answer", samples::relay_status(), [](const RelayStatus& r) { return compact(r.to_json()); });
  both("person.answer", samples::person_row(), [](const admin::PersonRow& r) { return compact(admin::person_json(r)); });
  both("channel.answer", samples::channel(), [](const proto::Channel& c) { return compact(admin::channel_json(c, 7)); });
  both("access.answer", samples::access(), [](const AccessAnswer& a) { return compact(a.to_json()); });
  // This sample is already a complete JSON value, so there is no record type from which to make an
  // empty form.
  g.push_back({"list_requests", [] { return compact(samples::list_requests()); }});
  g.push_back({"insights.answer", [] { return compact(json::to_value(samples::insights(), Layout::answer)); }});
  g.push_back({"admin.answers", [] { return compact(samples::admin_answers()); }});
  g.push_back({"audit.details", [] { return compact(samples::audit_details()); }});
  both("settings.file", samples::settings(), [](const Settings& s) { return s.to_file_text(); });
  // The sample is written in place here; the empty form is a StartError with nothing set.
  both("start_error.file", start_error::StartError{"port_in_use", 33710, 33700},
       [](const start_error::StartError& e) { return start_error::to_file_text(e); });
  return g;
}

// The extension is appended as text because the names contain dots. Replacing the extension would
// turn both "entry.file" and "entry.answer" into "entry.json".
std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(KORVAN_TEST_DATA) / "golden" / (name + ".json");
}

// Goes through whatever goldens() returns, so a new record needs an entry there and no change
// here.
TEST(RecordGolden, EveryLayoutWritesItsGoldenText) {
  for (const auto& c : goldens()) {
    // Adds the entry's name to any failure below, as all entries share the same lines of code.
    SCOPED_TRACE(c.name);
    korvan::test::expect_golden(golden_path(c.name), c.text());
  }
}

}  // namespace
}  // namespace korvan::server::records
