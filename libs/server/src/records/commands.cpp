/*
 * Maps command names and argument keys to indexes and describes the arguments of commands for the
 * JSON reader. A command name is looked up in kNames through command_tag, from a plain string, a
 * parsed Value or JSON text. Argument keys have two descriptions: a KeyTable, which turns a key
 * into its position, and a record_of<T> table, which ties the key to a struct member. The two are
 * separate lists of the same strings, so a key that is added or renamed in one has to be changed
 * in the other as well.
 */
#include "korvan/server/records/commands.hpp"

namespace korvan::server::records {
namespace command_tag {

// The result is the position in kNames, so the order of that array is part of the contract with
// callers. Names must match exactly, including case.
expected<std::size_t, server::Error> from_str(std::string_view name) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (kNames[i] == name) return i;
  // A bare name has no place in a text, so the position is left at zero here; read() takes the
  // message and reports it at the end of the value instead.
  return unexpected(server::Error::record({json::unknown_variant(name, kNames), 0, 0}));
}

// Accepts a string and nothing else. out is assigned after the last check, so it keeps its old
// value on failure.
Status read(Ctx& c, const Value& v, std::size_t& out) {
  if (!v.is_string()) return unexpected(c.invalid_type(v, "variant identifier"));
  auto tag = from_str(v.as_string());
  if (!tag) return unexpected(c.at(v.end, tag.error().text()));
  out = *tag;
  return {};
}

// Parses the leading value of the text and reads the tag from it. The context is given the whole
// text as well, so that an error from read() can be placed in it.
expected<std::size_t, json::Error> from_json_str(std::string_view text) {
  auto pre = json::parse_prefix(text);
  KORVAN_TRY(std::move(pre));
  Ctx c(Form::text, text);
  std::size_t out = 0;
  auto st = read(c, pre->value, out);
  KORVAN_TRY(std::move(st));
  return out;
}

expected<std::size_t, json::Error> from_json_slice(std::string_view bytes) {
  // The tokenizer refuses bytes that are not UTF-8 inside strings.
  return from_json_str(bytes);
}

}  // namespace command_tag

// Returns the position of the key, or keys.size() when there is no match, so callers must compare
// with the size before they use the result as an index. With the two update settings, "auto_app"
// gives 0, "auto_server" gives 1 and any other name gives 2. Adding a key to a table therefore
// also moves its "not found" value.
std::size_t KeyTable::match(std::string_view name) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == name) return i;
  return keys.size();
}

namespace keys {
namespace {
// The order matters, because match() hands out positions in these arrays. The first eight list the
// same keys in the same order as the argument records further down, and kListing does so for the
// Listing record; keep them in step. The arrays have static storage, so they last as long as the
// tables built on them.
constexpr std::string_view kRelay[] = {"connections_per_minute", "entree_guests"};
constexpr std::string_view kRoleEdit[] = {"role", "name", "color", "rights"};
constexpr std::string_view kMedalGive[] = {"session", "fingerprint", "name",     "title",
                                           "icon",    "event",       "given_by", "date_ms"};
constexpr std::string_view kMedalTake[] = {"id", "session", "fingerprint"};
constexpr std::string_view kFloorSeat[] = {"session", "fingerprint", "seat", "label"};
constexpr std::string_view kAnnounce[] = {"text", "update_version", "seconds"};
constexpr std::string_view kInvite[] = {"rank", "custom_roles", "channel", "hours", "max_uses", "note"};
constexpr std::string_view kProblem[] = {"note", "code", "send", "feedback"};
constexpr std::string_view kUpdate[] = {"auto_app", "auto_server"};
constexpr std::string_view kListing[] = {"mode", "description", "contact", "lang", "terms", "terms_version",
                                         "server_lang"};
}  // namespace
// Pairs the dotted command name with its key list. These objects are shared by the whole program
// and are const, so they can be read from several threads at once.
const KeyTable relay_limits{"server.relay_limits", kRelay};
const KeyTable role_edit{"role.edit", kRoleEdit};
const KeyTable medal_give{"medal.give", kMedalGive};
const KeyTable medal_take{"medal.take", kMedalTake};
const KeyTable floor_seat{"floor.seat", kFloorSeat};
const KeyTable announce{"announce", kAnnounce};
const KeyTable invite_create{"invite.create", kInvite};
const KeyTable problem_report{"problem.report", kProblem};
const KeyTable update_settings{"update.settings", kUpdate};
const KeyTable listing{"server.listing", kListing};
}  // namespace keys

namespace update_settings_field {
std::size_t from_str(std::string_view name) { return keys::update_settings.match(name); }
}  // namespace update_settings_field
namespace listing_field {
// Both entry points do the same lookup, and a name outside the seven listing keys gives 7.
std::size_t from_str(std::string_view name) { return keys::listing.match(name); }
std::size_t from_bytes(std::string_view name) { return keys::listing.match(name); }
}  // namespace listing_field

namespace json_value {
void field_reason(Value& object, std::string_view reason) { object.set("reason", Value(reason)); }
}  // namespace json_value

}  // namespace korvan::server::records

namespace korvan::json {
using namespace server::records;

// Variant arguments name their record as the positional form does:
// "struct variant Command::NAME with N elements".
#define KORVAN_ARGS(T, NAME, ...)                                   \
  const Record<T>& record_of<T>::get() {                            \
    static const Field<T> fields[] = {__VA_ARGS__};                 \
    static const Record<T> rec{"variant Command::" NAME, fields};   \
    return rec;                                                     \
  }

// The second macro argument has to be a string literal, as it is glued to "variant Command::" at
// compile time. Need decides whether a command may lack the key: both relay limits must be given
// here, although the stored RelayLimits record accepts either one missing. Omit::if_default
// concerns writing and is set for some of the optional keys, so optional does not by itself mean
// left out. For medals, session, fingerprint and name are all optional in the table; a rule about
// which of them must be present cannot be expressed here.
KORVAN_ARGS(ReportUserArgs, "ReportUser", field<&ReportUserArgs::name>("name", Need::required),
            field<&ReportUserArgs::about>("about", Need::optional),
            field<&ReportUserArgs::what>("what", Need::required))
KORVAN_ARGS(RelayLimitsArgs, "RelayLimitsSet",
            field<&RelayLimitsArgs::connections_per_minute>("connections_per_minute", Need::required),
            field<&RelayLimitsArgs::entree_guests>("entree_guests", Need::required))
KORVAN_ARGS(RoleEditArgs, "RoleEdit", field<&RoleEditArgs::role>("role", Need::required),
            field<&RoleEditArgs::name, Omit::if_default>("name", Need::optional),
            field<&RoleEditArgs::color, Omit::if_default>("color", Need::optional),
            field<&RoleEditArgs::rights>("rights", Need::optional))
KORVAN_ARGS(MedalGiveArgs, "MedalGive", field<&MedalGiveArgs::session, Omit::if_default>("session", Need::optional),
            field<&MedalGiveArgs::fingerprint, Omit::if_default>("fingerprint", Need::optional),
            field<&MedalGiveArgs::name, Omit::if_default>("name", Need::optional), field<&MedalGiveArgs::title>("title", Need::required),
            field<&MedalGiveArgs::icon>("icon", Need::required), field<&MedalGiveArgs::event>("event", Need::optional),
            field<&MedalGiveArgs::given_by, Omit::if_default>("given_by", Need::optional),
            field<&MedalGiveArgs::date_ms, Omit::if_default>("date_ms", Need::optional))
KORVAN_ARGS(MedalTakeArgs, "MedalTake", field<&MedalTakeArgs::id>("id", Need::required),
            field<&MedalTakeArgs::session, Omit::if_default>("session", Need::optional),
            field<&MedalTakeArgs::fingerprint, Omit::if_default>("fingerprint", Need::optional))
KORVAN_ARGS(FloorSeatArgs, "FloorSeat", field<&FloorSeatArgs::session>("session", Need::optional),
            field<&FloorSeatArgs::fingerprint>("fingerprint", Need::optional),
            field<&FloorSeatArgs::seat>("seat", Need::optional), field<&FloorSeatArgs::label>("label", Need::optional))
KORVAN_ARGS(AnnounceArgs, "Announce", field<&AnnounceArgs::text>("text", Need::optional),
            field<&AnnounceArgs::update_version>("update_version", Need::optional),
            field<&AnnounceArgs::seconds>("seconds", Need::optional))
KORVAN_ARGS(InviteCreateArgs, "InviteCreate", field<&InviteCreateArgs::rank>("rank", Need::optional),
            field<&InviteCreateArgs::custom_roles>("custom_roles", Need::optional),
            field<&InviteCreateArgs::channel>("channel", Need::optional),
            field<&InviteCreateArgs::hours>("hours", Need::optional),
            field<&InviteCreateArgs::max_uses>("max_uses", Need::optional),
            field<&InviteCreateArgs::note>("note", Need::optional))
KORVAN_ARGS(ProblemReportArgs, "ProblemReport", field<&ProblemReportArgs::note>("note", Need::optional),
            field<&ProblemReportArgs::code>("code", Need::optional),
            field<&ProblemReportArgs::send>("send", Need::optional),
            field<&ProblemReportArgs::feedback>("feedback", Need::optional))
#undef KORVAN_ARGS
}  // namespace korvan::json
