/*
 * Ties each audit record to its JSON keys and defines the to_json() that writes it. One macro
 * specialises record_of<T>::get() inside korvan::json, the other defines T::to_json() inside
 * server::records, because C++ wants both kinds of definition in a namespace that encloses the
 * thing defined. A call to to_json() passes the record to json::to_value() with Layout::answer,
 * and the table for T says which keys apply. A new record needs an entry in both lists: with the
 * second one missing, a call to its to_json() has nothing to link to.
 */
#include "korvan/server/records/audit.hpp"

namespace korvan::json {
using namespace server::records;

// Angle brackets do not protect commas from the preprocessor, so field<&T::x, kLeftOut>(...) is
// split into several macro arguments; __VA_ARGS__ joins them again with the commas kept. The list
// fills an array of unstated size, so it needs at least one field. Both statics are built once, on
// the first get(), and fields has to come before rec, which is made from it. #T makes the type's
// name the record's name, so renaming a type changes that string too.
#define KORVAN_ANSWER(T, ...)                       \
  const Record<T>& record_of<T>::get() {            \
    static const Field<T> fields[] = {__VA_ARGS__}; \
    static const Record<T> rec{#T, fields};         \
    return rec;                                     \
  }
// Defined here but expanded further down, since macros take no notice of namespaces. Value, Layout
// and json:: are looked up at the place of expansion, so they have to be visible from
// server::records.
#define KORVAN_WRITE(T)  \
  Value T::to_json() const { return json::to_value(*this, Layout::answer); }

// Marks a field that is left out of the output while it holds its default value. The tables below
// pair it with Need::optional throughout, so that a record written without the key is still valid
// when read; a required field must not carry it.
constexpr Omit kLeftOut = Omit::if_default;

// The string is the JSON key and the member pointer says where the value lives, so a member can be
// renamed without touching the output as long as the string stays. Here id is the one required
// key, and a plain rename carries just id and name. SettingChange at the end of the list has no
// required key at all, so it may come out as an empty object.
KORVAN_ANSWER(ChannelChange, field<&ChannelChange::id>("id", Need::required),
              field<&ChannelChange::name, kLeftOut>("name", Need::optional),
              field<&ChannelChange::parent, kLeftOut>("parent", Need::optional),
              field<&ChannelChange::on, kLeftOut>("on", Need::optional),
              field<&ChannelChange::role, kLeftOut>("role", Need::optional),
              field<&ChannelChange::roles, kLeftOut>("roles", Need::optional))
KORVAN_ANSWER(PersonChange, field<&PersonChange::name>("name", Need::required),
              field<&PersonChange::role, kLeftOut>("role", Need::optional),
              field<&PersonChange::on, kLeftOut>("on", Need::optional),
              field<&PersonChange::minutes, kLeftOut>("minutes", Need::optional),
              field<&PersonChange::channel, kLeftOut>("channel", Need::optional),
              field<&PersonChange::reason, kLeftOut>("reason", Need::optional),
              field<&PersonChange::until_unix, kLeftOut>("until_unix", Need::optional),
              field<&PersonChange::by_ip, kLeftOut>("by_ip", Need::optional),
              field<&PersonChange::seat, kLeftOut>("seat", Need::optional))
KORVAN_ANSWER(RoleEdit, field<&RoleEdit::role>("role", Need::required), field<&RoleEdit::name>("name", Need::required),
              field<&RoleEdit::color>("color", Need::required), field<&RoleEdit::rights>("rights", Need::required))
KORVAN_ANSWER(RoleChange, field<&RoleChange::id>("id", Need::required),
              field<&RoleChange::name, kLeftOut>("name", Need::optional))
KORVAN_ANSWER(NewcomerChange, field<&NewcomerChange::role>("role", Need::required))
KORVAN_ANSWER(BanRemoved, field<&BanRemoved::id>("id", Need::required),
              field<&BanRemoved::name>("name", Need::required))
KORVAN_ANSWER(InviteChange, field<&InviteChange::id>("id", Need::required),
              field<&InviteChange::rank, kLeftOut>("rank", Need::optional))
KORVAN_ANSWER(MedalChange, field<&MedalChange::name>("name", Need::required),
              field<&MedalChange::id>("id", Need::required), field<&MedalChange::title>("title", Need::required),
              field<&MedalChange::icon, kLeftOut>("icon", Need::optional),
              field<&MedalChange::event, kLeftOut>("event", Need::optional))
KORVAN_ANSWER(FloorChange, field<&FloorChange::seats>("seats", Need::required),
              field<&FloorChange::tables>("tables", Need::required))
KORVAN_ANSWER(PasswordChange, field<&PasswordChange::on>("on", Need::required),
              field<&PasswordChange::logout_all, kLeftOut>("logout_all", Need::optional),
              field<&PasswordChange::reason, kLeftOut>("reason", Need::optional))
KORVAN_ANSWER(KeyChange, field<&KeyChange::fingerprint>("fingerprint", Need::required))
KORVAN_ANSWER(UpdateAsked, field<&UpdateAsked::force>("force", Need::required),
              field<&UpdateAsked::people>("people", Need::required),
              field<&UpdateAsked::version>("version", Need::required))
KORVAN_ANSWER(AnnounceNote, field<&AnnounceNote::text>("text", Need::required),
              field<&AnnounceNote::update>("update", Need::required))
KORVAN_ANSWER(InviteUsed, field<&InviteUsed::invite>("invite", Need::required),
              field<&InviteUsed::rank>("rank", Need::required))
KORVAN_ANSWER(ProblemSent, field<&ProblemSent::feedback>("feedback", Need::required),
              field<&ProblemSent::reference>("reference", Need::required))
KORVAN_ANSWER(SetupImported, field<&SetupImported::changes>("changes", Need::required))
KORVAN_ANSWER(RemoteLogin, field<&RemoteLogin::fingerprint>("fingerprint", Need::required),
              field<&RemoteLogin::ip>("ip", Need::required))
KORVAN_ANSWER(ServerStart, field<&ServerStart::entries>("entries", Need::required),
              field<&ServerStart::version>("version", Need::required))
KORVAN_ANSWER(SettingChange, field<&SettingChange::mode, kLeftOut>("mode", Need::optional),
              field<&SettingChange::on, kLeftOut>("on", Need::optional),
              field<&SettingChange::max, kLeftOut>("max", Need::optional),
              field<&SettingChange::port, kLeftOut>("port", Need::optional),
              field<&SettingChange::name, kLeftOut>("name", Need::optional),
              field<&SettingChange::set, kLeftOut>("set", Need::optional))

#undef KORVAN_ANSWER
}  // namespace korvan::json

namespace korvan::server::records {

// One line per table above, in the same order, which makes a forgotten record easy to spot.
KORVAN_WRITE(ChannelChange)
KORVAN_WRITE(PersonChange)
KORVAN_WRITE(RoleEdit)
KORVAN_WRITE(RoleChange)
KORVAN_WRITE(NewcomerChange)
KORVAN_WRITE(BanRemoved)
KORVAN_WRITE(InviteChange)
KORVAN_WRITE(MedalChange)
KORVAN_WRITE(FloorChange)
KORVAN_WRITE(PasswordChange)
KORVAN_WRITE(KeyChange)
KORVAN_WRITE(UpdateAsked)
KORVAN_WRITE(AnnounceNote)
KORVAN_WRITE(InviteUsed)
KORVAN_WRITE(ProblemSent)
KORVAN_WRITE(SetupImported)
KORVAN_WRITE(RemoteLogin)
KORVAN_WRITE(ServerStart)
KORVAN_WRITE(SettingChange)

#undef KORVAN_WRITE
}  // namespace korvan::server::records
