// The argument tables of the command variants: each method's keys once, in
// its declaration order, from which the object form, the positional form and
// the "struct variant Command::NAME with N elements" texts follow.
#include "korvan/server/admin/command_args.hpp"

namespace korvan::json {
using C = admin::Command;

// KEY names a member of the record being described, Args.
#define KORVAN_COMMAND_ARGS(T, ...)                                  \
  const Record<C::T>& record_of<C::T>::get() {                       \
    using Args = C::T;                                               \
    static const Field<Args> fields[] = {__VA_ARGS__};               \
    static const Record<Args> rec{"variant Command::" #T, fields};   \
    return rec;                                                      \
  }
// NAME serves twice, as the member and as the quoted key, so renaming a member in Command also
// renames the key that clients send. Args is resolved where the macro lands, inside the get() of
// the record being defined.
#define KEY(NAME, NEED) field<&Args::NAME>(#NAME, Need::NEED)

// The order within a table is part of the input format. ChannelRename lists id before name, so
// [X,4,"Den"] means the same as {"cmd":X,"id":4,"name":"Den"}; swapping the two would break the
// array form, and a new key belongs at the end to leave existing positions alone. Each table is
// built on the first get() and then lives on, since callers keep references into it. Report spells
// out its lang field because KEY has no place for an Omit.
KORVAN_COMMAND_ARGS(ChannelCreate, KEY(name, required), KEY(parent, optional))
KORVAN_COMMAND_ARGS(ChannelRename, KEY(id, required), KEY(name, required))
KORVAN_COMMAND_ARGS(ChannelDelete, KEY(id, required))
KORVAN_COMMAND_ARGS(ChannelPassword, KEY(id, required), KEY(password, optional))
KORVAN_COMMAND_ARGS(ChannelMinRole, KEY(id, required), KEY(role, required))
KORVAN_COMMAND_ARGS(ChannelChat, KEY(id, required), KEY(on, required))
KORVAN_COMMAND_ARGS(ChannelRoles, KEY(id, required), KEY(roles, optional))

KORVAN_COMMAND_ARGS(PasswordSet, KEY(password, optional), KEY(logout_all, optional))
KORVAN_COMMAND_ARGS(AdmitRequired, KEY(on, required))
KORVAN_COMMAND_ARGS(MaxUsers, KEY(max, required))
KORVAN_COMMAND_ARGS(Port, KEY(port, required))
KORVAN_COMMAND_ARGS(KeyImport, KEY(seed, required))
KORVAN_COMMAND_ARGS(ServerRename, KEY(name, required))
KORVAN_COMMAND_ARGS(PublicHostSet, KEY(host, optional))
KORVAN_COMMAND_ARGS(ListingSet, KEY(mode, required), KEY(description, optional), KEY(contact, optional),
                    KEY(lang, optional), KEY(terms, optional), KEY(terms_version, optional),
                    KEY(server_lang, optional))
KORVAN_COMMAND_ARGS(DirectKnownSet, KEY(on, required))
KORVAN_COMMAND_ARGS(NewcomerRole, KEY(role, optional))

KORVAN_COMMAND_ARGS(UserMove, KEY(session, required), KEY(channel, required))
KORVAN_COMMAND_ARGS(UserKick, KEY(session, required), KEY(reason, optional))
KORVAN_COMMAND_ARGS(UserAdmit, KEY(session, required), KEY(role, optional))
KORVAN_COMMAND_ARGS(UserBan, KEY(session, required), KEY(reason, optional), KEY(until_unix, optional),
                    KEY(by_ip, optional))
KORVAN_COMMAND_ARGS(BanRemove, KEY(id, required))
KORVAN_COMMAND_ARGS(UserRole, KEY(session, required), KEY(role, required))
KORVAN_COMMAND_ARGS(MemberRole, KEY(key, required), KEY(name, optional), KEY(role, required))
KORVAN_COMMAND_ARGS(RoleDelete, KEY(id, required))
KORVAN_COMMAND_ARGS(UserCustomRole, KEY(session, required), KEY(role, required), KEY(on, required))
KORVAN_COMMAND_ARGS(UserPriority, KEY(session, required), KEY(on, required), KEY(minutes, optional))
KORVAN_COMMAND_ARGS(MemberCustomRole, KEY(fingerprint, required), KEY(role, required), KEY(on, required))

KORVAN_COMMAND_ARGS(Medals, KEY(session, optional), KEY(fingerprint, optional))
KORVAN_COMMAND_ARGS(FloorSet, KEY(plan, required))
KORVAN_COMMAND_ARGS(Access, KEY(session, optional), KEY(fingerprint, optional))

KORVAN_COMMAND_ARGS(UpdateNow, KEY(force, optional))
KORVAN_COMMAND_ARGS(UpdateSettings, KEY(auto_app, optional), KEY(auto_server, optional))
KORVAN_COMMAND_ARGS(AiSet, KEY(settings, required), KEY(api_key, optional))
KORVAN_COMMAND_ARGS(AiChannels, KEY(add, optional), KEY(remove, optional))
KORVAN_COMMAND_ARGS(InviteRevoke, KEY(id, required))

KORVAN_COMMAND_ARGS(SetupImport, KEY(setup, required), KEY(dry_run, optional))
KORVAN_COMMAND_ARGS(BlackboxList, KEY(after, optional))
KORVAN_COMMAND_ARGS(Replay, KEY(after_ms, optional))
KORVAN_COMMAND_ARGS(Report, KEY(period, optional), field<&Args::lang, Omit::if_default>("lang", Need::optional))
KORVAN_COMMAND_ARGS(LogTail, KEY(after, optional))

#undef KEY
#undef KORVAN_COMMAND_ARGS
}  // namespace korvan::json
