/*
 * Turns records such as bans, members, medals, people, channels, invites, log lines and the server
 * status into JSON answers. A field table per type binds members to keys, and record_of hands it
 * out. Single objects go through json::to_value and spans through json::list_value, always in
 * Layout::answer. All fields here are Need::required and none is marked Omit::if_default, so the
 * tables make no key depend on its value. The only state kept is the tables themselves, built once
 * on first use.
 */
#include "korvan/server/records/answers.hpp"

namespace korvan::server::records {
namespace {

// Exists to give update_settings_json a field table, and the unnamed namespace keeps the type
// private to this translation unit. Member order matters, because the object is built by position
// from two bools: swapping the members would still compile but would exchange the two settings in
// the answer.
struct UpdateSettings {
  bool auto_app = false;
  bool auto_server = false;
};

}  // namespace
}  // namespace korvan::server::records

// Has to stand after the struct and before its table. The get() definition below has no
// template<>, which the language allows only once record_of is explicitly specialized for the
// type, and a header can't do that for a type in this unnamed namespace. The name is written in
// full because this is global scope.
KORVAN_RECORD(korvan::server::records::UpdateSettings)

namespace korvan::json {
using namespace server::records;

// Defines record_of<T>::get() from a list of field entries. The local statics are initialized
// once, even if several threads make the first call together, and fields comes first because rec
// takes it. Types are passed unqualified, so #T yields "BanRecord" without a namespace; the using
// directive above makes that name visible, also for UpdateSettings in the unnamed namespace. The
// macro is undefined after the last table, which leaves the name free for another definition.
#define KORVAN_ANSWER(T, ...)                       \
  const Record<T>& record_of<T>::get() {            \
    static const Field<T> fields[] = {__VA_ARGS__}; \
    static const Record<T> rec{#T, fields};         \
    return rec;                                     \
  }

// The store's key of a ban and the hash of an invite stay out of answers.
KORVAN_ANSWER(BanRecord, field<&BanRecord::id>("id", Need::required),
              field<&BanRecord::fingerprint>("fingerprint", Need::required),
              field<&BanRecord::name>("name", Need::required), field<&BanRecord::reason>("reason", Need::required),
              field<&BanRecord::ip>("ip", Need::required), field<&BanRecord::until_ms>("until_ms", Need::required),
              field<&BanRecord::created_ms>("created_ms", Need::required))
KORVAN_ANSWER(MemberRecord, field<&MemberRecord::fingerprint>("fingerprint", Need::required),
              field<&MemberRecord::name>("name", Need::required), field<&MemberRecord::role>("role", Need::required))
KORVAN_ANSWER(MemberRoles, field<&MemberRoles::fingerprint>("fingerprint", Need::required),
              field<&MemberRoles::name>("name", Need::required), field<&MemberRoles::roles>("roles", Need::required))
KORVAN_ANSWER(MedalRecord, field<&MedalRecord::id>("id", Need::required),
              field<&MedalRecord::fingerprint>("fingerprint", Need::required),
              field<&MedalRecord::name>("name", Need::required), field<&MedalRecord::title>("title", Need::required),
              field<&MedalRecord::icon>("icon", Need::required), field<&MedalRecord::event>("event", Need::required),
              field<&MedalRecord::given_by>("given_by", Need::required),
              field<&MedalRecord::date_ms>("date_ms", Need::required))
KORVAN_ANSWER(WornMedal, field<&WornMedal::id>("id", Need::required), field<&WornMedal::title>("title", Need::required),
              field<&WornMedal::icon>("icon", Need::required), field<&WornMedal::event>("event", Need::required),
              field<&WornMedal::date_ms>("date_ms", Need::required),
              field<&WornMedal::given_by>("given_by", Need::required))
KORVAN_ANSWER(PersonRecord, field<&PersonRecord::session>("session", Need::required),
              field<&PersonRecord::name>("name", Need::required),
              field<&PersonRecord::channel>("channel", Need::required),
              field<&PersonRecord::channel_name>("channel_name", Need::required),
              field<&PersonRecord::role>("role", Need::required),
              field<&PersonRecord::custom_roles>("custom_roles", Need::required),
              field<&PersonRecord::medals>("medals", Need::required),
              field<&PersonRecord::waiting>("waiting", Need::required),
              field<&PersonRecord::muted>("muted", Need::required),
              field<&PersonRecord::deafened>("deafened", Need::required),
              field<&PersonRecord::browser>("browser", Need::required),
              field<&PersonRecord::bot>("bot", Need::required), field<&PersonRecord::ip>("ip", Need::required),
              field<&PersonRecord::relay>("relay", Need::required),
              field<&PersonRecord::ping_ms>("ping_ms", Need::required),
              field<&PersonRecord::loss_permille>("loss_permille", Need::required),
              field<&PersonRecord::connected_s>("connected_s", Need::required),
              field<&PersonRecord::idle_s>("idle_s", Need::required),
              field<&PersonRecord::seat>("seat", Need::required),
              field<&PersonRecord::talking>("talking", Need::required),
              field<&PersonRecord::fingerprint>("fingerprint", Need::required))
KORVAN_ANSWER(ChannelRecord, field<&ChannelRecord::id>("id", Need::required),
              field<&ChannelRecord::parent>("parent", Need::required),
              field<&ChannelRecord::name>("name", Need::required),
              field<&ChannelRecord::temporary>("temporary", Need::required),
              field<&ChannelRecord::has_password>("has_password", Need::required),
              field<&ChannelRecord::min_role>("min_role", Need::required),
              field<&ChannelRecord::roles>("roles", Need::required),
              field<&ChannelRecord::chat_off>("chat_off", Need::required),
              field<&ChannelRecord::users>("users", Need::required))
KORVAN_ANSWER(StatusListing, field<&StatusListing::settings>("settings", Need::required),
              field<&StatusListing::status>("status", Need::required))
KORVAN_ANSWER(StatusRelay, field<&StatusRelay::status>("status", Need::required),
              field<&StatusRelay::limits>("limits", Need::required),
              field<&StatusRelay::guests>("guests", Need::required))
KORVAN_ANSWER(StatusRecord, field<&StatusRecord::insights>("insights", Need::required),
              field<&StatusRecord::name>("name", Need::required),
              field<&StatusRecord::version>("version", Need::required),
              field<&StatusRecord::uptime_s>("uptime_s", Need::required),
              field<&StatusRecord::port>("port", Need::required),
              field<&StatusRecord::web_port>("web_port", Need::required),
              field<&StatusRecord::lan_address>("lan_address", Need::required),
              field<&StatusRecord::web_link>("web_link", Need::required),
              field<&StatusRecord::public_address>("public_address", Need::required),
              field<&StatusRecord::public_host>("public_host", Need::required),
              field<&StatusRecord::public_source>("public_source", Need::required),
              field<&StatusRecord::internet_link>("internet_link", Need::required),
              field<&StatusRecord::fingerprint>("fingerprint", Need::required),
              field<&StatusRecord::password>("password", Need::required),
              field<&StatusRecord::listing>("listing", Need::required),
              field<&StatusRecord::direct_known>("direct_known", Need::required),
              field<&StatusRecord::relay>("relay", Need::required),
              field<&StatusRecord::users>("users", Need::required),
              field<&StatusRecord::max_users>("max_users", Need::required),
              field<&StatusRecord::people>("people", Need::required),
              field<&StatusRecord::channels>("channels", Need::required),
              field<&StatusRecord::os>("os", Need::required),
              field<&StatusRecord::can_restart>("can_restart", Need::required))
KORVAN_ANSWER(InviteRecord, field<&InviteRecord::id>("id", Need::required),
              field<&InviteRecord::hint>("hint", Need::required), field<&InviteRecord::rank>("rank", Need::required),
              field<&InviteRecord::custom_roles>("custom_roles", Need::required),
              field<&InviteRecord::channel>("channel", Need::required),
              field<&InviteRecord::created_ms>("created_ms", Need::required),
              field<&InviteRecord::expires_ms>("expires_ms", Need::required),
              field<&InviteRecord::max_uses>("max_uses", Need::required),
              field<&InviteRecord::uses>("uses", Need::required), field<&InviteRecord::note>("note", Need::required),
              field<&InviteRecord::created_by>("created_by", Need::required))
KORVAN_ANSWER(LogLine, field<&LogLine::seq>("seq", Need::required), field<&LogLine::time_ms>("time_ms", Need::required),
              field<&LogLine::level>("level", Need::required), field<&LogLine::text>("text", Need::required))
KORVAN_ANSWER(RankRole, field<&RankRole::id>("id", Need::required), field<&RankRole::name>("name", Need::required),
              field<&RankRole::color>("color", Need::required), field<&RankRole::rights>("rights", Need::required))
KORVAN_ANSWER(VerifyResult, field<&VerifyResult::ok>("ok", Need::required),
              field<&VerifyResult::entries>("entries", Need::required),
              field<&VerifyResult::broken_at>("broken_at", Need::required),
              field<&VerifyResult::reason>("reason", Need::required))
KORVAN_ANSWER(UpdateSettings, field<&UpdateSettings::auto_app>("auto_app", Need::required),
              field<&UpdateSettings::auto_server>("auto_server", Need::required))

#undef KORVAN_ANSWER
}  // namespace korvan::json

namespace korvan::server::records {

// The elements are bare numbers, so this list needs no field table from above.
Value ids_to_value(std::span<const std::uint32_t> ids) { return json::list_value(ids, Layout::answer); }

// The answer includes the ban's ip and fingerprint, since both are in the table.
Value BanRecord::to_json() const { return json::to_value(*this, Layout::answer); }
// The span only borrows the records, so the caller has to keep them alive and unchanged until the
// call returns. The same holds for the other list functions below.
Value BanRecord::list_to_json(std::span<const BanRecord> bans) { return json::list_value(bans, Layout::answer); }

Value MemberRecord::list_to_json(std::span<const MemberRecord> members) {
  return json::list_value(members, Layout::answer);
}

// The table differs from that of MemberRecord in one key, roles instead of role, so a reader can't
// treat the two lists as the same shape.
Value MemberRoles::list_to_json(std::span<const MemberRoles> members) {
  return json::list_value(members, Layout::answer);
}

// MedalRecord has the keys of WornMedal plus fingerprint and name, so use this form when the
// answer has to say whom the medal belongs to.
Value MedalRecord::to_json() const { return json::to_value(*this, Layout::answer); }
Value MedalRecord::list_to_json(std::span<const MedalRecord> medals) {
  return json::list_value(medals, Layout::answer);
}

// The key names carry the units: ping_ms is in milliseconds, connected_s and idle_s are in
// seconds, and a loss_permille of 25 means 2.5 percent.
Value PersonRecord::to_json() const { return json::to_value(*this, Layout::answer); }

// The table has has_password but no key for the password itself.
Value ChannelRecord::to_json() const { return json::to_value(*this, Layout::answer); }

// Unlike the channel table, the one for StatusRecord does list password, next to addresses and
// links, so whoever receives this value receives those too. Its listing and relay parts have the
// tables StatusListing and StatusRelay.
Value StatusRecord::to_json() const { return json::to_value(*this, Layout::answer); }

// Both uses and max_uses go out, as do created_ms and expires_ms, without a verdict on whether the
// invite still works; the reader has to work that out.
Value InviteRecord::to_json() const { return json::to_value(*this, Layout::answer); }
Value InviteRecord::list_to_json(std::span<const InviteRecord> invites) {
  return json::list_value(invites, Layout::answer);
}

Value LogLine::list_to_json(std::span<const LogLine> lines) { return json::list_value(lines, Layout::answer); }

Value RankRole::list_to_json(std::span<const RankRole> ranks) { return json::list_value(ranks, Layout::answer); }

// Has the same four keys as ChainCheck, but broken_at and reason are required here and not marked
// for omission, so a reader can expect them even when ok is true.
Value VerifyResult::to_json() const { return json::to_value(*this, Layout::answer); }

// Lets callers pass two bools without knowing the private record type. With (true, false),
// auto_app is true and auto_server is false, under the same keys as UpdateSwitches.
Value update_settings_json(bool auto_app, bool auto_server) {
  return json::to_value(UpdateSettings{auto_app, auto_server}, Layout::answer);
}

}  // namespace korvan::server::records
