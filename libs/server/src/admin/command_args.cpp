// The argument tables of the command variants: each method's keys once, in
// its declaration order, from which the object form, the positional form and
// the "struct variant Command::NAME with N elements" texts follow.
#include "korvan/server/admin/command_args.hpp"

namespace korvan::json {
using C = admin::Command;

#define KORVAN_COMMAND_ARGS(T, ...)                                  \
  const Record<C::T>& record_of<C::T>::get() {                       \
    static const Field<C::T> fields[] = {__VA_ARGS__};               \
    static const Record<C::T> rec{"variant Command::" #T, fields};   \
    return rec;                                                      \
  }
#define KEY(T, NAME, NEED) field<&C::T::NAME>(#NAME, Need::NEED)

KORVAN_COMMAND_ARGS(ChannelCreate, KEY(ChannelCreate, name, required), KEY(ChannelCreate, parent, optional))
KORVAN_COMMAND_ARGS(ChannelRename, KEY(ChannelRename, id, required), KEY(ChannelRename, name, required))
KORVAN_COMMAND_ARGS(ChannelDelete, KEY(ChannelDelete, id, required))
KORVAN_COMMAND_ARGS(ChannelPassword, KEY(ChannelPassword, id, required), KEY(ChannelPassword, password, optional))
KORVAN_COMMAND_ARGS(ChannelMinRole, KEY(ChannelMinRole, id, required), KEY(ChannelMinRole, role, required))
KORVAN_COMMAND_ARGS(ChannelChat, KEY(ChannelChat, id, required), KEY(ChannelChat, on, required))
KORVAN_COMMAND_ARGS(ChannelRoles, KEY(ChannelRoles, id, required), KEY(ChannelRoles, roles, optional))

KORVAN_COMMAND_ARGS(PasswordSet, KEY(PasswordSet, password, optional), KEY(PasswordSet, logout_all, optional))
KORVAN_COMMAND_ARGS(AdmitRequired, KEY(AdmitRequired, on, required))
KORVAN_COMMAND_ARGS(MaxUsers, KEY(MaxUsers, max, required))
KORVAN_COMMAND_ARGS(Port, KEY(Port, port, required))
KORVAN_COMMAND_ARGS(KeyImport, KEY(KeyImport, seed, required))
KORVAN_COMMAND_ARGS(ServerRename, KEY(ServerRename, name, required))
KORVAN_COMMAND_ARGS(PublicHostSet, KEY(PublicHostSet, host, optional))
KORVAN_COMMAND_ARGS(ListingSet, KEY(ListingSet, mode, required), KEY(ListingSet, description, optional),
                    KEY(ListingSet, contact, optional), KEY(ListingSet, lang, optional),
                    KEY(ListingSet, terms, optional), KEY(ListingSet, terms_version, optional),
                    KEY(ListingSet, server_lang, optional))
KORVAN_COMMAND_ARGS(DirectKnownSet, KEY(DirectKnownSet, on, required))
KORVAN_COMMAND_ARGS(NewcomerRole, KEY(NewcomerRole, role, optional))

KORVAN_COMMAND_ARGS(UserMove, KEY(UserMove, session, required), KEY(UserMove, channel, required))
KORVAN_COMMAND_ARGS(UserKick, KEY(UserKick, session, required), KEY(UserKick, reason, optional))
KORVAN_COMMAND_ARGS(UserAdmit, KEY(UserAdmit, session, required), KEY(UserAdmit, role, optional))
KORVAN_COMMAND_ARGS(UserBan, KEY(UserBan, session, required), KEY(UserBan, reason, optional),
                    KEY(UserBan, until_unix, optional), KEY(UserBan, by_ip, optional))
KORVAN_COMMAND_ARGS(BanRemove, KEY(BanRemove, id, required))
KORVAN_COMMAND_ARGS(UserRole, KEY(UserRole, session, required), KEY(UserRole, role, required))
KORVAN_COMMAND_ARGS(MemberRole, KEY(MemberRole, key, required), KEY(MemberRole, name, optional),
                    KEY(MemberRole, role, required))
KORVAN_COMMAND_ARGS(RoleDelete, KEY(RoleDelete, id, required))
KORVAN_COMMAND_ARGS(UserCustomRole, KEY(UserCustomRole, session, required), KEY(UserCustomRole, role, required),
                    KEY(UserCustomRole, on, required))
KORVAN_COMMAND_ARGS(UserPriority, KEY(UserPriority, session, required), KEY(UserPriority, on, required),
                    KEY(UserPriority, minutes, optional))
KORVAN_COMMAND_ARGS(MemberCustomRole, KEY(MemberCustomRole, fingerprint, required),
                    KEY(MemberCustomRole, role, required), KEY(MemberCustomRole, on, required))

KORVAN_COMMAND_ARGS(Medals, KEY(Medals, session, optional), KEY(Medals, fingerprint, optional))
KORVAN_COMMAND_ARGS(FloorSet, KEY(FloorSet, plan, required))
KORVAN_COMMAND_ARGS(Access, KEY(Access, session, optional), KEY(Access, fingerprint, optional))

KORVAN_COMMAND_ARGS(UpdateNow, KEY(UpdateNow, force, optional))
KORVAN_COMMAND_ARGS(UpdateSettings, KEY(UpdateSettings, auto_app, optional),
                    KEY(UpdateSettings, auto_server, optional))
KORVAN_COMMAND_ARGS(AiSet, KEY(AiSet, settings, required), KEY(AiSet, api_key, optional))
KORVAN_COMMAND_ARGS(AiChannels, KEY(AiChannels, add, optional), KEY(AiChannels, remove, optional))
KORVAN_COMMAND_ARGS(InviteRevoke, KEY(InviteRevoke, id, required))

KORVAN_COMMAND_ARGS(SetupImport, KEY(SetupImport, setup, required), KEY(SetupImport, dry_run, optional))
KORVAN_COMMAND_ARGS(BlackboxList, KEY(BlackboxList, after, optional))
KORVAN_COMMAND_ARGS(Replay, KEY(Replay, after_ms, optional))
KORVAN_COMMAND_ARGS(Report, KEY(Report, period, optional), field<&C::Report::lang, Omit::if_default>("lang", Need::optional))
KORVAN_COMMAND_ARGS(LogTail, KEY(LogTail, after, optional))

#undef KEY
#undef KORVAN_COMMAND_ARGS
}  // namespace korvan::json
