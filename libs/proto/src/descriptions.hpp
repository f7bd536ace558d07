/*
 * Ties message structs to compile-time tuples of field number, printed name and member pointer.
 * The size, write and read templates in schema.hpp and the printer in text.cpp walk these tuples,
 * so a member without an entry is neither sent, read nor printed. Tuple order is the order of
 * writing and printing, while the reader matches by number and takes fields in whatever order they
 * arrive. A struct counts as a Message only through its Schema specialisation, which must be seen
 * before a template is used with it.
 */
#pragma once
// Field numbers and names of every message of korvan.v0, in ascending field order.
// The schema in libs/proto/korvan.proto says the same for other toolchains.
#include "schema.hpp"

namespace korvan::proto::schema {

// The table gives no wire type: the templates derive it from the member's C++ type. Changing a
// member from an integer to a string therefore changes the format, even with its number left
// alone.
template <>
struct Schema<Hello> {
  // The number and the wire type share one key. A string at number 2 gets (2 << 3) | 2 = 18, an
  // integer there (2 << 3) | 0 = 16.
  static constexpr auto fields = std::make_tuple(
      field(1, "minor", &Hello::minor),
      field(2, "client", &Hello::client),
      field(3, "client_version", &Hello::client_version),
      field(4, "caps", &Hello::caps),
      field(5, "locale", &Hello::locale));
};

// Members at zero are not written, so a policy with both limits zero has an empty body and reads
// back as zeros.
template <>
struct Schema<ImagePolicy> {
  static constexpr auto fields = std::make_tuple(
      field(1, "max_bytes", &ImagePolicy::max_bytes),
      field(2, "max_pixels", &ImagePolicy::max_pixels));
};

// Peers match fields by number alone. Renaming the quoted name changes only the text output, but
// giving an entry another number makes older peers skip it or read it as a different field.
template <>
struct Schema<ServerHello> {
  static constexpr auto fields = std::make_tuple(
      field(1, "minor", &ServerHello::minor),
      field(2, "name", &ServerHello::name),
      field(3, "server_version", &ServerHello::server_version),
      field(4, "challenge", &ServerHello::challenge),
      field(5, "password_required", &ServerHello::password_required),
      field(6, "invite_required", &ServerHello::invite_required),
      field(7, "mls_suites", &ServerHello::mls_suites),
      field(8, "caps", &ServerHello::caps),
      field(9, "image_policy", &ServerHello::image_policy),
      field(10, "external_sender", &ServerHello::external_sender));
};

// An empty password or invite_code is left out of the bytes, so the receiver cannot tell an empty
// one from one that was never set.
template <>
struct Schema<Auth> {
  static constexpr auto fields = std::make_tuple(
      field(1, "identity_key", &Auth::identity_key),
      field(2, "signature", &Auth::signature),
      field(3, "display_name", &Auth::display_name),
      field(4, "password", &Auth::password),
      field(5, "invite_code", &Auth::invite_code));
};

// False flags are not sent. A result without waiting_for_admit reads as false, provided the struct
// being decoded into starts out that way.
template <>
struct Schema<AuthResult> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &AuthResult::session),
      field(2, "role", &AuthResult::role),
      field(3, "entree_channel", &AuthResult::entree_channel),
      field(4, "waiting_for_admit", &AuthResult::waiting_for_admit),
      field(5, "direct_link", &AuthResult::direct_link));
};

// Nothing here ties the rtc_ entries to the first three: decoding succeeds with either group
// missing, so code that needs both has to check for them itself.
template <>
struct Schema<WebCert> {
  static constexpr auto fields = std::make_tuple(
      field(1, "hash", &WebCert::hash),
      field(2, "not_after", &WebCert::not_after),
      field(3, "signature", &WebCert::signature),
      field(4, "rtc_hash", &WebCert::rtc_hash),
      field(5, "rtc_not_after", &WebCert::rtc_not_after),
      field(6, "rtc_signature", &WebCert::rtc_signature),
      field(7, "rtc_port", &WebCert::rtc_port));
};

// A zero code is not written, so an Error with only a message set carries field 2 alone.
template <>
struct Schema<Error> {
  static constexpr auto fields = std::make_tuple(
      field(1, "code", &Error::code),
      field(2, "message", &Error::message));
};

// Numbers up to 15 keep the key in one byte: 14 << 3 is 112, still below 128. Number 16 would give
// 128 and cost a second byte each time the field is written.
template <>
struct Schema<Channel> {
  static constexpr auto fields = std::make_tuple(
      field(1, "id", &Channel::id),
      field(2, "parent", &Channel::parent),
      field(3, "name", &Channel::name),
      field(4, "topic", &Channel::topic),
      field(5, "temporary", &Channel::temporary),
      field(6, "has_password", &Channel::has_password),
      field(7, "order", &Channel::order),
      field(8, "allow_links", &Channel::allow_links),
      field(9, "allow_images", &Channel::allow_images),
      field(10, "max_users", &Channel::max_users),
      field(11, "min_role", &Channel::min_role),
      field(12, "allowed_roles", &Channel::allowed_roles),
      field(13, "chat_off", &Channel::chat_off),
      field(14, "ai", &Channel::ai));
};

// Numbers belong to one message only: id is 1 here but 2 in MedalTake.
template <>
struct Schema<Medal> {
  static constexpr auto fields = std::make_tuple(
      field(1, "id", &Medal::id),
      field(2, "title", &Medal::title),
      field(3, "icon", &Medal::icon),
      field(4, "event", &Medal::event),
      field(5, "date", &Medal::date),
      field(6, "given_by", &Medal::given_by));
};

// Cleared flags and zero numbers are absent from the bytes. A reader cannot tell "server_mute is
// now off" from "server_mute was not mentioned", so the message works as a full state and not as a
// list of changes.
template <>
struct Schema<UserState> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &UserState::session),
      field(2, "channel", &UserState::channel),
      field(3, "display_name", &UserState::display_name),
      field(4, "identity_key", &UserState::identity_key),
      field(5, "role", &UserState::role),
      field(6, "self_mute", &UserState::self_mute),
      field(7, "self_deaf", &UserState::self_deaf),
      field(8, "server_mute", &UserState::server_mute),
      field(9, "waiting", &UserState::waiting),
      field(10, "custom_roles", &UserState::custom_roles),
      field(11, "priority_until", &UserState::priority_until),
      field(12, "bot", &UserState::bot),
      field(13, "medals", &UserState::medals),
      field(14, "seat", &UserState::seat));
};

// The writer follows the tuple, so channels come before users in the output; the reader accepts
// them in either order.
template <>
struct Schema<ChannelTree> {
  static constexpr auto fields = std::make_tuple(
      field(1, "channels", &ChannelTree::channels),
      field(2, "users", &ChannelTree::users));
};

// Channel has an entry for has_password but none for the password itself, which travels beside the
// channel as number 2.
template <>
struct Schema<ChannelUpsert> {
  static constexpr auto fields = std::make_tuple(
      field(1, "channel", &ChannelUpsert::channel),
      field(2, "password", &ChannelUpsert::password));
};

// With an integer id of 5 the body is two bytes: key 8, then 5.
template <>
struct Schema<ChannelRemove> {
  static constexpr auto fields = std::make_tuple(
      field(1, "id", &ChannelRemove::id));
};

// With an integer channel, a Join for channel 0 has the same bytes as a Join that names no
// channel.
template <>
struct Schema<Join> {
  static constexpr auto fields = std::make_tuple(
      field(1, "channel", &Join::channel),
      field(2, "password", &Join::password));
};

template <>
struct Schema<UserLeft> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &UserLeft::session),
      field(2, "reason", &UserLeft::reason));
};

// Admit and RoleSet also start with session as number 1. A message's bytes do not say which type
// they are, so that has to be known before its table is chosen.
template <>
struct Schema<Move> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &Move::session),
      field(2, "channel", &Move::channel));
};

template <>
struct Schema<WhisperTarget> {
  static constexpr auto fields = std::make_tuple(
      field(1, "id", &WhisperTarget::id),
      field(2, "channels", &WhisperTarget::channels),
      field(3, "sessions", &WhisperTarget::sessions));
};

// Switching off is carried by absence: a false on is not written, leaving only session and
// minutes.
template <>
struct Schema<PrioritySet> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &PrioritySet::session),
      field(2, "minutes", &PrioritySet::minutes),
      field(3, "on", &PrioritySet::on));
};

// The first three numbers match CustomRole, but rights is 4 here and 8 there, so the two tables
// are not interchangeable.
template <>
struct Schema<RoleInfo> {
  static constexpr auto fields = std::make_tuple(
      field(1, "id", &RoleInfo::id),
      field(2, "name", &RoleInfo::name),
      field(3, "color", &RoleInfo::color),
      field(4, "rights", &RoleInfo::rights));
};

// Number 4 is priority_speaker here, where RoleInfo has rights.
template <>
struct Schema<CustomRole> {
  static constexpr auto fields = std::make_tuple(
      field(1, "id", &CustomRole::id),
      field(2, "name", &CustomRole::name),
      field(3, "color", &CustomRole::color),
      field(4, "priority_speaker", &CustomRole::priority_speaker),
      field(5, "images", &CustomRole::images),
      field(6, "move_in_channels", &CustomRole::move_in_channels),
      field(7, "bot", &CustomRole::bot),
      field(8, "rights", &CustomRole::rights));
};

// The roles and custom lists have separate numbers, so the reader never has to guess which kind of
// role an entry is.
template <>
struct Schema<RoleTable> {
  static constexpr auto fields = std::make_tuple(
      field(1, "roles", &RoleTable::roles),
      field(2, "custom", &RoleTable::custom),
      field(3, "ai_color", &RoleTable::ai_color));
};

template <>
struct Schema<Kick> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &Kick::session),
      field(2, "reason", &Kick::reason),
      field(3, "replaced", &Kick::replaced));
};

// An until_unix of zero is not written and reads back as zero, so zero cannot be told from "no
// time given".
template <>
struct Schema<Ban> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &Ban::session),
      field(2, "reason", &Ban::reason),
      field(3, "until_unix", &Ban::until_unix),
      field(4, "by_ip", &Ban::by_ip));
};

template <>
struct Schema<Admit> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &Admit::session),
      field(2, "role", &Admit::role));
};

template <>
struct Schema<RoleSet> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &RoleSet::session),
      field(2, "role", &RoleSet::role));
};

// As in PrioritySet, taking the role away is expressed by leaving out on, the third field.
template <>
struct Schema<CustomRoleSet> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &CustomRoleSet::session),
      field(2, "role", &CustomRoleSet::role),
      field(3, "on", &CustomRoleSet::on));
};

template <>
struct Schema<Announcement> {
  static constexpr auto fields = std::make_tuple(
      field(1, "text", &Announcement::text),
      field(2, "from", &Announcement::from),
      field(3, "update_version", &Announcement::update_version),
      field(4, "seconds", &Announcement::seconds));
};

// The epoch is number 3 here but number 2 in GroupInfoUpload, where number 3 is group_info.
template <>
struct Schema<Mls> {
  static constexpr auto fields = std::make_tuple(
      field(1, "channel", &Mls::channel),
      field(2, "message", &Mls::message),
      field(3, "epoch", &Mls::epoch));
};

// An empty list writes nothing at all, not even a key, so such an upload has a body of zero bytes.
template <>
struct Schema<KeyPackageUpload> {
  static constexpr auto fields = std::make_tuple(
      field(1, "key_packages", &KeyPackageUpload::key_packages));
};

template <>
struct Schema<GroupInfoUpload> {
  static constexpr auto fields = std::make_tuple(
      field(1, "channel", &GroupInfoUpload::channel),
      field(2, "epoch", &GroupInfoUpload::epoch),
      field(3, "group_info", &GroupInfoUpload::group_info),
      field(4, "create", &GroupInfoUpload::create));
};

template <>
struct Schema<GroupInfoRequest> {
  static constexpr auto fields = std::make_tuple(
      field(1, "channel", &GroupInfoRequest::channel));
};

// The size is plain data to the codec: reading it neither checks it nor reserves anything for it.
template <>
struct Schema<BlobHeader> {
  static constexpr auto fields = std::make_tuple(
      field(1, "channel", &BlobHeader::channel),
      field(2, "blob_id", &BlobHeader::blob_id),
      field(3, "size", &BlobHeader::size));
};

// Number 1 is t in both Ping and Pong. Number 2 is known only here; a reader using Pong's table
// would skip it as unknown.
template <>
struct Schema<Ping> {
  static constexpr auto fields = std::make_tuple(
      field(1, "t", &Ping::t),
      field(2, "rtt_ms", &Ping::rtt_ms));
};

template <>
struct Schema<Pong> {
  static constexpr auto fields = std::make_tuple(
      field(1, "t", &Pong::t));
};

template <>
struct Schema<Stats> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &Stats::session),
      field(2, "rtt_ms", &Stats::rtt_ms),
      field(3, "loss_permille", &Stats::loss_permille),
      field(4, "jitter_ms", &Stats::jitter_ms));
};

// AdminResponse has the same names and numbers. A false more is omitted, so a message without it
// reads as having nothing to follow.
template <>
struct Schema<AdminRequest> {
  static constexpr auto fields = std::make_tuple(
      field(1, "json", &AdminRequest::json),
      field(2, "more", &AdminRequest::more));
};

template <>
struct Schema<AdminResponse> {
  static constexpr auto fields = std::make_tuple(
      field(1, "json", &AdminResponse::json),
      field(2, "more", &AdminResponse::more));
};

template <>
struct Schema<InviteCreate> {
  static constexpr auto fields = std::make_tuple(
      field(1, "role", &InviteCreate::role),
      field(2, "expires_unix", &InviteCreate::expires_unix),
      field(3, "max_uses", &InviteCreate::max_uses),
      field(4, "channel", &InviteCreate::channel),
      field(5, "custom_roles", &InviteCreate::custom_roles),
      field(6, "note", &InviteCreate::note));
};

// Members held as std::string must be valid UTF-8 when read; one bad string makes the whole
// message fail.
template <>
struct Schema<Invite> {
  static constexpr auto fields = std::make_tuple(
      field(1, "code", &Invite::code),
      field(2, "link", &Invite::link),
      field(3, "app_link", &Invite::app_link),
      field(4, "internet_link", &Invite::internet_link),
      field(5, "internet_app_link", &Invite::internet_app_link));
};

// Title, icon and event keep the numbers they have in Medal, while number 1 is the session instead
// of the medal's id.
template <>
struct Schema<MedalGive> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &MedalGive::session),
      field(2, "title", &MedalGive::title),
      field(3, "icon", &MedalGive::icon),
      field(4, "event", &MedalGive::event));
};

template <>
struct Schema<MedalTake> {
  static constexpr auto fields = std::make_tuple(
      field(1, "session", &MedalTake::session),
      field(2, "id", &MedalTake::id));
};

// The coordinates are numbers 3 and 4 here but 1 and 2 in FloorTable, so entries cannot be copied
// between the two tables unchanged.
template <>
struct Schema<Seat> {
  static constexpr auto fields = std::make_tuple(
      field(1, "id", &Seat::id),
      field(2, "label", &Seat::label),
      field(3, "x", &Seat::x),
      field(4, "y", &Seat::y));
};

template <>
struct Schema<FloorTable> {
  static constexpr auto fields = std::make_tuple(
      field(1, "x", &FloorTable::x),
      field(2, "y", &FloorTable::y),
      field(3, "w", &FloorTable::w),
      field(4, "h", &FloorTable::h),
      field(5, "label", &FloorTable::label));
};

// Seats and tables are separate fields, so their relative order within a plan is not kept: seats
// are written first.
template <>
struct Schema<FloorPlan> {
  static constexpr auto fields = std::make_tuple(
      field(1, "width", &FloorPlan::width),
      field(2, "height", &FloorPlan::height),
      field(3, "seats", &FloorPlan::seats),
      field(4, "tables", &FloorPlan::tables),
      field(5, "self_pick", &FloorPlan::self_pick));
};

// With an integer seat, zero gives an empty body, the same as no seat at all.
template <>
struct Schema<SeatTake> {
  static constexpr auto fields = std::make_tuple(
      field(1, "seat", &SeatTake::seat));
};

}  // namespace korvan::proto::schema
