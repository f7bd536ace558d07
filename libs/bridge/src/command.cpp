// The client commands under "command" of the call "client".
#include "korvan/bridge/names.hpp"
#include "korvan/bridge/read.hpp"
#include "tagged.hpp"

namespace korvan::bridge {

using json::Ctx;
using json::Need;
using json::Status;
using json::Value;
using Command = client::Command;
namespace cmd = client::cmd;

namespace {

// Describes each client command as a table of fields, wraps the tables in records, and lists the
// records in kCommands in the order of kCommandTags. command_from_json gives that list and kRules
// to read_tagged, which yields a Command or an error. In this file req is the constant for a
// required field; in the two request files req is a namespace of request types and the constant is
// spelled req_.
constexpr Need req = Need::required;
constexpr Need opt = Need::optional;

// One reader serves both Chat and PrivateChat: the member pointer is the template argument, and
// the owning struct is worked out from it. Each instance is then an ordinary function whose
// address can stand in a field table.
template <auto Ptr>
Status read_optional_quote(Ctx& c, const Value& v, typename json::detail::member_traits<decltype(Ptr)>::owner& o) {
  // An explicit null counts as "no quote" and succeeds. It clears the member, so the result does
  // not depend on what the object held before.
  if (v.is_null()) {
    (o.*Ptr).reset();
    return {};
  }
  // The quote is read into a local first and moved into the member only on success. If read_quote
  // fails halfway, the command does not keep a half-filled quote.
  e2e::Quote q;
  auto st = read_quote(c, v, q);
  if (!st) return st;
  o.*Ptr = std::move(q);
  return {};
}

// Bridges the gap between a field, which passes the whole command, and read_audio, which wants the
// settings inside it. The main window's save_audio call uses the same reader, so both accept the
// same "audio" value.
Status read_audio_field(Ctx& c, const Value& v, cmd::AudioSettings& o) { return read_audio(c, v, o.audio); }

constexpr json::Field<cmd::Trust> kTrust[] = {rd<&cmd::Trust::accept>("accept", req)};
constexpr json::Field<cmd::Join> kJoin[] = {rd<&cmd::Join::channel>("channel", req),
                                            rd<&cmd::Join::password>("password", opt)};
// Both lists may be left out, so a command that names no target at all passes this table.
constexpr json::Field<cmd::SetWhisper> kSetWhisper[] = {rd<&cmd::SetWhisper::channels>("channels", opt),
                                                        rd<&cmd::SetWhisper::sessions>("sessions", opt)};
constexpr json::Field<cmd::PushToWhisper> kPushToWhisper[] = {rd<&cmd::PushToWhisper::down>("down", req)};
// Without a parent the command is still accepted; the name is what has to be there.
constexpr json::Field<cmd::CreateChannel> kCreateChannel[] = {rd<&cmd::CreateChannel::parent>("parent", opt),
                                                              rd<&cmd::CreateChannel::name>("name", req)};
// "quote" is optional in two ways: the key may be missing, or it may be present with null, which
// read_optional_quote accepts.
constexpr json::Field<cmd::Chat> kChat[] = {rd<&cmd::Chat::text>("text", req),
                                            rd<cmd::Chat>("quote", opt, &read_optional_quote<&cmd::Chat::quote>)};
constexpr json::Field<cmd::Kick> kKick[] = {rd<&cmd::Kick::session>("session", req),
                                            rd<&cmd::Kick::reason>("reason", opt)};
constexpr json::Field<cmd::MoveUser> kMoveUser[] = {rd<&cmd::MoveUser::session>("session", req),
                                                    rd<&cmd::MoveUser::channel>("channel", req)};
// Only the session is required. Reason, end time and by_ip keep the member's own default when
// their keys are not sent, so those defaults decide what a bare ban means.
constexpr json::Field<cmd::Ban> kBan[] = {rd<&cmd::Ban::session>("session", req), rd<&cmd::Ban::reason>("reason", opt),
                                          rd<&cmd::Ban::until_unix>("until_unix", opt),
                                          rd<&cmd::Ban::by_ip>("by_ip", opt)};
constexpr json::Field<cmd::Admit> kAdmit[] = {rd<&cmd::Admit::session>("session", req),
                                              rd<&cmd::Admit::role>("role", req)};
constexpr json::Field<cmd::PrivateChat> kPrivateChat[] = {
    rd<&cmd::PrivateChat::session>("session", req), rd<&cmd::PrivateChat::text>("text", req),
    rd<cmd::PrivateChat>("quote", opt, &read_optional_quote<&cmd::PrivateChat::quote>)};
constexpr json::Field<cmd::Announce> kAnnounce[] = {rd<&cmd::Announce::text>("text", req)};
// The rank is the one thing an invite must state. Every other row is optional, so a new limit can
// be added in the same way without breaking callers that do not send it.
constexpr json::Field<cmd::CreateInvite> kCreateInvite[] = {
    rd<&cmd::CreateInvite::rank>("rank", req),         rd<&cmd::CreateInvite::custom_roles>("custom_roles", opt),
    rd<&cmd::CreateInvite::channel>("channel", opt),   rd<&cmd::CreateInvite::expires_unix>("expires_unix", opt),
    rd<&cmd::CreateInvite::max_uses>("max_uses", opt), rd<&cmd::CreateInvite::note>("note", opt)};
constexpr json::Field<cmd::GiveMedal> kGiveMedal[] = {
    rd<&cmd::GiveMedal::session>("session", req), rd<&cmd::GiveMedal::title>("title", req),
    rd<&cmd::GiveMedal::icon>("icon", req), rd<&cmd::GiveMedal::event>("event", opt)};
constexpr json::Field<cmd::TakeSeat> kTakeSeat[] = {rd<&cmd::TakeSeat::seat>("seat", req)};
constexpr json::Field<cmd::TakeMedal> kTakeMedal[] = {rd<&cmd::TakeMedal::session>("session", req),
                                                      rd<&cmd::TakeMedal::id>("id", req)};
// minutes is optional for both values of on, so the table does not insist on a length when
// priority is switched on.
constexpr json::Field<cmd::SetPriority> kSetPriority[] = {rd<&cmd::SetPriority::session>("session", req),
                                                          rd<&cmd::SetPriority::on>("on", req),
                                                          rd<&cmd::SetPriority::minutes>("minutes", opt)};
constexpr json::Field<cmd::SetCustomRole> kSetCustomRole[] = {rd<&cmd::SetCustomRole::session>("session", req),
                                                              rd<&cmd::SetCustomRole::role>("role", req),
                                                              rd<&cmd::SetCustomRole::on>("on", req)};
constexpr json::Field<cmd::SetRole> kSetRole[] = {rd<&cmd::SetRole::session>("session", req),
                                                  rd<&cmd::SetRole::role>("role", req)};
// The peer is optional, and the event side makes the same split: an image event carries "peer"
// only for a private image.
constexpr json::Field<cmd::SendImage> kSendImage[] = {rd<&cmd::SendImage::data>("data", req),
                                                      rd<&cmd::SendImage::peer>("peer", opt)};
constexpr json::Field<cmd::SetMute> kSetMute[] = {rd<&cmd::SetMute::on>("on", req)};
constexpr json::Field<cmd::SetDeaf> kSetDeaf[] = {rd<&cmd::SetDeaf::on>("on", req)};
constexpr json::Field<cmd::SetVolume> kSetVolume[] = {rd<&cmd::SetVolume::fingerprint>("fingerprint", req),
                                                      rd<&cmd::SetVolume::volume>("volume", req)};
constexpr json::Field<cmd::AudioSettings> kAudioSettings[] = {rd<cmd::AudioSettings>("audio", req, &read_audio_field)};
constexpr json::Field<cmd::PushToTalk> kPushToTalk[] = {rd<&cmd::PushToTalk::down>("down", req)};

// The names in the texts of the array form: "struct variant Command::Join".
constexpr json::Record<cmd::Trust> rTrust{"variant Command::Trust", kTrust};
// The text leaves out the word "struct", which the messages put in front. Writing it here as well
// would double it.
constexpr json::Record<cmd::Join> rJoin{"variant Command::Join", kJoin};
constexpr json::Record<cmd::SetWhisper> rSetWhisper{"variant Command::SetWhisper", kSetWhisper};
constexpr json::Record<cmd::PushToWhisper> rPushToWhisper{"variant Command::PushToWhisper", kPushToWhisper};
constexpr json::Record<cmd::CreateChannel> rCreateChannel{"variant Command::CreateChannel", kCreateChannel};
constexpr json::Record<cmd::Chat> rChat{"variant Command::Chat", kChat};
constexpr json::Record<cmd::Kick> rKick{"variant Command::Kick", kKick};
constexpr json::Record<cmd::MoveUser> rMoveUser{"variant Command::MoveUser", kMoveUser};
constexpr json::Record<cmd::Ban> rBan{"variant Command::Ban", kBan};
constexpr json::Record<cmd::Admit> rAdmit{"variant Command::Admit", kAdmit};
constexpr json::Record<cmd::PrivateChat> rPrivateChat{"variant Command::PrivateChat", kPrivateChat};
constexpr json::Record<cmd::Announce> rAnnounce{"variant Command::Announce", kAnnounce};
constexpr json::Record<cmd::CreateInvite> rCreateInvite{"variant Command::CreateInvite", kCreateInvite};
constexpr json::Record<cmd::GiveMedal> rGiveMedal{"variant Command::GiveMedal", kGiveMedal};
constexpr json::Record<cmd::TakeSeat> rTakeSeat{"variant Command::TakeSeat", kTakeSeat};
constexpr json::Record<cmd::TakeMedal> rTakeMedal{"variant Command::TakeMedal", kTakeMedal};
constexpr json::Record<cmd::SetPriority> rSetPriority{"variant Command::SetPriority", kSetPriority};
constexpr json::Record<cmd::SetCustomRole> rSetCustomRole{"variant Command::SetCustomRole", kSetCustomRole};
constexpr json::Record<cmd::SetRole> rSetRole{"variant Command::SetRole", kSetRole};
constexpr json::Record<cmd::SendImage> rSendImage{"variant Command::SendImage", kSendImage};
constexpr json::Record<cmd::SetMute> rSetMute{"variant Command::SetMute", kSetMute};
constexpr json::Record<cmd::SetDeaf> rSetDeaf{"variant Command::SetDeaf", kSetDeaf};
constexpr json::Record<cmd::SetVolume> rSetVolume{"variant Command::SetVolume", kSetVolume};
// The type is AudioSettings but its label says Audio. The two are independent, so renaming the C++
// type must not change the text.
constexpr json::Record<cmd::AudioSettings> rAudio{"variant Command::Audio", kAudioSettings};
constexpr json::Record<cmd::PushToTalk> rPushToTalk{"variant Command::PushToTalk", kPushToTalk};

// In the order of the tags.
constexpr Alternative<Command> kCommands[] = {
    alternative<rTrust, Command>(),        alternative<rJoin, Command>(),
    alternative<rSetWhisper, Command>(),   alternative<rPushToWhisper, Command>(),
    alternative<rCreateChannel, Command>(), alternative<rChat, Command>(),
    alternative<rKick, Command>(),         alternative<rMoveUser, Command>(),
    alternative<rBan, Command>(),          alternative<rAdmit, Command>(),
    alternative<rPrivateChat, Command>(),  alternative<rAnnounce, Command>(),
    alternative<rCreateInvite, Command>(), alternative<rGiveMedal, Command>(),
    alternative<rTakeSeat, Command>(),     alternative<rTakeMedal, Command>(),
    alternative<rSetPriority, Command>(),  alternative<rSetCustomRole, Command>(),
    alternative<rSetRole, Command>(),      alternative<rSendImage, Command>(),
    alternative<rSetMute, Command>(),      alternative<rSetDeaf, Command>(),
    alternative<rSetVolume, Command>(),    alternative<rAudio, Command>(),
    alternative<rPushToTalk, Command>(),   alternative<kUnit<cmd::Disconnect>, Command>(),
};
// Compares the list with the tags and not with the variant, unlike the request files. A command
// type added to the variant but to neither list is therefore not noticed here. Order is not
// checked either: Trust has to stay first, Disconnect last, and so on between.
static_assert(std::size(kCommands) == kCommandTags.size());

// Gathers what read_tagged needs beyond the entries: the text for what was expected, the tags, and
// three switches that are all on for commands. Designated initialisers have to follow the order in
// which TaggedRules declares its members, so a new one must be put in at its declared place.
constexpr TaggedRules kRules{
    .expecting = "internally tagged enum Command",
    .tags = kCommandTags,
    .numeric_tags = true,
    .null_is_unit = true,
    .fewer_elements = true,
};

}  // namespace

// Builds its result without a Ctx from the caller, so it can be used alone or, as the "client"
// call does, for a value nested in a larger one.
expected<Command, json::Error> command_from_json(const Value& v) {
  return read_tagged<Command>(v, kRules, kCommands);
}

}  // namespace korvan::bridge
