/*
 * Defines the JSON shape of answers about access, roles, the floor, invites, updates, setup and
 * reports. Each type gets a field table that binds its members to JSON keys, and record_of hands
 * that table out. The to_json methods at the end hold no logic of their own: they pass the object
 * to json::to_value with Layout::answer. Some types, such as AccessRole and FloorOccupant, have a
 * table but no to_json here. The tables are built on first use, so no start-up order between them
 * has to be kept.
 */
#include "korvan/server/records/admin.hpp"

namespace korvan::json {
using namespace server::records;

// Expands to the definition of record_of<T>::get(). With no template<> in front, this needs
// record_of<T> to be explicitly specialized earlier. Both statics are built on the first call,
// fields first because rec is constructed from it, and last until the program ends, so the
// returned reference stays valid. The preprocessor splits field<&AccessWhy::via, Omit::if_default>
// at its comma; __VA_ARGS__ puts the pieces back with the comma in place. #T uses the name as
// typed, so AccessWhy gives the record name "AccessWhy".
#define KORVAN_ANSWER(T, ...)                       \
  const Record<T>& record_of<T>::get() {            \
    static const Field<T> fields[] = {__VA_ARGS__}; \
    static const Record<T> rec{#T, fields};         \
    return rec;                                     \
  }

// The key string is separate from the member name, so renaming a member leaves the JSON format
// alone as long as the string stays. The tables here follow two patterns: plain fields are
// Need::required, and fields marked Omit::if_default, such as via, are Need::optional. Keep those
// two marks together, because a key that may be left out on writing can't be demanded on reading.
// A new struct member has no place in the answer until a field entry is added for it.
KORVAN_ANSWER(AccessWhy, field<&AccessWhy::reason>("reason", Need::required),
              field<&AccessWhy::via, Omit::if_default>("via", Need::optional))
KORVAN_ANSWER(AccessEntry, field<&AccessEntry::allowed>("allowed", Need::required),
              field<&AccessEntry::password>("password", Need::required),
              field<&AccessEntry::why>("why", Need::required))
KORVAN_ANSWER(AccessRole, field<&AccessRole::id>("id", Need::required),
              field<&AccessRole::name>("name", Need::required), field<&AccessRole::color>("color", Need::required))
KORVAN_ANSWER(AccessChannel, field<&AccessChannel::id>("id", Need::required),
              field<&AccessChannel::parent>("parent", Need::required),
              field<&AccessChannel::name>("name", Need::required),
              field<&AccessChannel::path>("path", Need::required),
              field<&AccessChannel::closed>("closed", Need::required),
              field<&AccessChannel::min_role>("min_role", Need::required),
              field<&AccessChannel::has_password>("has_password", Need::required),
              field<&AccessChannel::roles>("roles", Need::required),
              field<&AccessChannel::entry, Omit::if_default>("entry", Need::optional))
KORVAN_ANSWER(AccessPerson, field<&AccessPerson::name>("name", Need::required),
              field<&AccessPerson::role>("role", Need::required),
              field<&AccessPerson::custom_roles>("custom_roles", Need::required),
              field<&AccessPerson::enter_locked>("enter_locked", Need::required))
KORVAN_ANSWER(AccessAnswer, field<&AccessAnswer::channels>("channels", Need::required),
              field<&AccessAnswer::custom>("custom", Need::required),
              field<&AccessAnswer::person, Omit::if_default>("person", Need::optional))
KORVAN_ANSWER(Created, field<&Created::id>("id", Need::required))
KORVAN_ANSWER(RolesAnswer, field<&RolesAnswer::roles>("roles", Need::required),
              field<&RolesAnswer::custom>("custom", Need::required),
              field<&RolesAnswer::tagged>("tagged", Need::required),
              field<&RolesAnswer::members>("members", Need::required),
              field<&RolesAnswer::newcomer_role>("newcomer_role", Need::required),
              field<&RolesAnswer::admit_required>("admit_required", Need::required))
KORVAN_ANSWER(FloorOccupant, field<&FloorOccupant::seat>("seat", Need::required),
              field<&FloorOccupant::fingerprint>("fingerprint", Need::required),
              field<&FloorOccupant::name>("name", Need::required),
              field<&FloorOccupant::session>("session", Need::required),
              field<&FloorOccupant::online>("online", Need::required),
              field<&FloorOccupant::talking>("talking", Need::required),
              field<&FloorOccupant::muted>("muted", Need::required),
              field<&FloorOccupant::color>("color", Need::required))
KORVAN_ANSWER(FloorAnswer, field<&FloorAnswer::plan>("plan", Need::required),
              field<&FloorAnswer::occupants>("occupants", Need::required))
KORVAN_ANSWER(InviteMade, field<&InviteMade::id>("id", Need::required),
              field<&InviteMade::code>("code", Need::required), field<&InviteMade::link>("link", Need::required),
              field<&InviteMade::app_link>("app_link", Need::required),
              field<&InviteMade::internet_link>("internet_link", Need::required),
              field<&InviteMade::internet_app_link>("internet_app_link", Need::required))
KORVAN_ANSWER(PortMoved, field<&PortMoved::port>("port", Need::required),
              field<&PortMoved::restart>("restart", Need::required))
KORVAN_ANSWER(UpdateStarted, field<&UpdateStarted::started>("started", Need::required),
              field<&UpdateStarted::people>("people", Need::required))
KORVAN_ANSWER(UpdateSwitches, field<&UpdateSwitches::auto_app>("auto_app", Need::required),
              field<&UpdateSwitches::auto_server>("auto_server", Need::required))
KORVAN_ANSWER(KeyImported, field<&KeyImported::fingerprint>("fingerprint", Need::required),
              field<&KeyImported::restart>("restart", Need::required))
KORVAN_ANSWER(LoggedOut, field<&LoggedOut::logged_out>("logged_out", Need::required))
KORVAN_ANSWER(Announced, field<&Announced::sent>("sent", Need::required))
KORVAN_ANSWER(SetupChangeLine, field<&SetupChangeLine::action>("action", Need::required),
              field<&SetupChangeLine::detail>("detail", Need::required),
              field<&SetupChangeLine::kind>("kind", Need::required),
              field<&SetupChangeLine::name>("name", Need::required))
KORVAN_ANSWER(SetupAnswer, field<&SetupAnswer::applied>("applied", Need::required),
              field<&SetupAnswer::changes>("changes", Need::required))
KORVAN_ANSWER(CommandAnswer, field<&CommandAnswer::ok>("ok", Need::required),
              field<&CommandAnswer::data, Omit::if_default>("data", Need::optional),
              field<&CommandAnswer::error, Omit::if_default>("error", Need::optional),
              field<&CommandAnswer::message, Omit::if_default>("message", Need::optional))
KORVAN_ANSWER(BlackBoxPage, field<&BlackBoxPage::entries>("entries", Need::required),
              field<&BlackBoxPage::count>("count", Need::required))
KORVAN_ANSWER(ChainCheck, field<&ChainCheck::ok>("ok", Need::required),
              field<&ChainCheck::entries>("entries", Need::required),
              field<&ChainCheck::broken_at, Omit::if_default>("broken_at", Need::optional),
              field<&ChainCheck::reason, Omit::if_default>("reason", Need::optional))
KORVAN_ANSWER(ReplayAnswer, field<&ReplayAnswer::interval_s>("interval_s", Need::required),
              field<&ReplayAnswer::samples>("samples", Need::required))
KORVAN_ANSWER(ReportList, field<&ReportList::reports>("reports", Need::required))

#undef KORVAN_ANSWER
}  // namespace korvan::json

namespace korvan::server::records {

// The person key is marked optional in the table, so a reader has to cope with an access answer
// that lacks it, just as with a channel that has no entry.
Value AccessAnswer::to_json() const { return json::to_value(*this, Layout::answer); }
Value Created::to_json() const { return json::to_value(*this, Layout::answer); }
Value RolesAnswer::to_json() const { return json::to_value(*this, Layout::answer); }
Value FloorAnswer::to_json() const { return json::to_value(*this, Layout::answer); }
Value PortMoved::to_json() const { return json::to_value(*this, Layout::answer); }
Value KeyImported::to_json() const { return json::to_value(*this, Layout::answer); }
Value UpdateStarted::to_json() const { return json::to_value(*this, Layout::answer); }
Value UpdateSwitches::to_json() const { return json::to_value(*this, Layout::answer); }
Value LoggedOut::to_json() const { return json::to_value(*this, Layout::answer); }
Value Announced::to_json() const { return json::to_value(*this, Layout::answer); }
Value SetupAnswer::to_json() const { return json::to_value(*this, Layout::answer); }
// Only ok is a required key. The data, error and message fields are each marked Omit::if_default,
// so a client looks at ok first and treats the other three as possibly absent.
Value CommandAnswer::to_json() const { return json::to_value(*this, Layout::answer); }
Value BlackBoxPage::to_json() const { return json::to_value(*this, Layout::answer); }
// With broken_at and reason at their defaults, the answer comes down to ok and entries, because
// those two fields are marked Omit::if_default.
Value ChainCheck::to_json() const { return json::to_value(*this, Layout::answer); }
Value ReplayAnswer::to_json() const { return json::to_value(*this, Layout::answer); }
Value ReportList::to_json() const { return json::to_value(*this, Layout::answer); }
// The invite's code is among the required keys here, while the InviteRecord table used for listing
// invites has a hint and no code.
Value InviteMade::to_json() const { return json::to_value(*this, Layout::answer); }

}  // namespace korvan::server::records
