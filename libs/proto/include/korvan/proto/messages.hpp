/*
 * Defines the records of the protocol and the Envelope that carries one of them together with a
 * request id. The macro list KORVAN_PROTO_BODIES yields the Body variant, the table of field
 * numbers and the declarations of the size and write functions, so a body's index in the variant
 * is also its index in the tables made from that list. Records that only occur inside others are
 * listed in KORVAN_PROTO_PARTS and get the same functions but no place in Body. A sender wraps a
 * record with Envelope::of and encodes it; a receiver decodes the bytes and asks get<M>() for the
 * type it expects.
 */
#pragma once
// The messages of korvan.v0. Plain value records; every field defaults to its
// wire default, and a field at its default is not on the wire.
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvan/proto/error.hpp"
#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"

namespace korvan::proto {

using std::uint32_t;
using std::uint64_t;

// ---- login ----

struct Hello {
  uint32_t minor = 0;
  std::string client;
  std::string client_version;
  // Comparison goes element by element, so the same entries in another order make an unequal
  // Hello. This holds for the other lists in these records too.
  std::vector<std::string> caps;
  std::string locale;
  bool operator==(const Hello&) const = default;
};

struct ImagePolicy {
  uint32_t max_bytes = 0;
  uint32_t max_pixels = 0;
  bool operator==(const ImagePolicy&) const = default;
};

struct ServerHello {
  uint32_t minor = 0;
  std::string name;
  std::string server_version;
  Bytes challenge;
  bool password_required = false;
  bool invite_required = false;
  std::vector<uint32_t> mls_suites;
  std::vector<std::string> caps;
  // Optional, so that a missing policy stays distinct from one whose two limits are both 0; check
  // it before reading the limits.
  std::optional<ImagePolicy> image_policy;
  Bytes external_sender;
  bool operator==(const ServerHello&) const = default;
};

struct Auth {
  Bytes identity_key;
  Bytes signature;
  std::string display_name;
  std::string password;
  std::string invite_code;
  bool operator==(const Auth&) const = default;
};

struct AuthResult {
  uint32_t session = 0;
  uint32_t role = 0;
  uint32_t entree_channel = 0;
  bool waiting_for_admit = false;
  std::string direct_link;
  bool operator==(const AuthResult&) const = default;
};

struct WebCert {
  Bytes hash;
  uint64_t not_after = 0;
  Bytes signature;
  Bytes rtc_hash;
  uint64_t rtc_not_after = 0;
  Bytes rtc_signature;
  uint32_t rtc_port = 0;
  bool operator==(const WebCert&) const = default;
};

struct Error {
  // A plain number and not an ErrorCode, so a code outside that enum can still be held. The
  // operator== in error_code.hpp compares the two directly: a code of 259 equals
  // ErrorCode::too_many.
  uint32_t code = 0;
  std::string message;
  bool operator==(const Error&) const = default;
};

// ---- channels and people ----

struct Channel {
  uint32_t id = 0;
  uint32_t parent = 0;
  std::string name;
  std::string topic;
  bool temporary = false;
  bool has_password = false;
  uint32_t order = 0;
  bool allow_links = false;
  bool allow_images = false;
  uint32_t max_users = 0;
  uint32_t min_role = 0;
  std::vector<uint32_t> allowed_roles;
  bool chat_off = false;
  bool ai = false;
  bool operator==(const Channel&) const = default;
};

struct Medal {
  uint32_t id = 0;
  std::string title;
  std::string icon;
  std::string event;
  uint64_t date = 0;
  std::string given_by;
  bool operator==(const Medal&) const = default;
};

struct UserState {
  uint32_t session = 0;
  uint32_t channel = 0;
  std::string display_name;
  Bytes identity_key;
  uint32_t role = 0;
  bool self_mute = false;
  bool self_deaf = false;
  bool server_mute = false;
  bool waiting = false;
  std::vector<uint32_t> custom_roles;
  uint64_t priority_until = 0;
  bool bot = false;
  // The deepest nesting of these records runs through here: an Envelope holds a ChannelTree, which
  // holds a UserState, which holds a Medal. Each step down counts against the budget the decoder
  // starts with.
  std::vector<Medal> medals;
  uint32_t seat = 0;
  bool operator==(const UserState&) const = default;
};

struct ChannelTree {
  // Both lists are flat. A Channel does not contain its children or its users; they refer to
  // channels by number, through Channel::parent and UserState::channel.
  std::vector<Channel> channels;
  std::vector<UserState> users;
  bool operator==(const ChannelTree&) const = default;
};

struct ChannelUpsert {
  // A ChannelUpsert without a channel can be represented, and differs from one whose channel has
  // only default fields. Code that receives one has to test this before dereferencing it.
  std::optional<Channel> channel;
  std::string password;
  bool operator==(const ChannelUpsert&) const = default;
};

struct ChannelRemove {
  uint32_t id = 0;
  bool operator==(const ChannelRemove&) const = default;
};

struct Join {
  uint32_t channel = 0;
  std::string password;
  bool operator==(const Join&) const = default;
};

struct UserLeft {
  uint32_t session = 0;
  uint32_t reason = 0;
  bool operator==(const UserLeft&) const = default;
};

struct Move {
  uint32_t session = 0;
  uint32_t channel = 0;
  bool operator==(const Move&) const = default;
};

struct WhisperTarget {
  uint32_t id = 0;
  std::vector<uint32_t> channels;
  std::vector<uint32_t> sessions;
  bool operator==(const WhisperTarget&) const = default;
};

struct PrioritySet {
  uint32_t session = 0;
  uint32_t minutes = 0;
  bool on = false;
  bool operator==(const PrioritySet&) const = default;
};

// ---- roles and moderation ----

struct RoleInfo {
  uint32_t id = 0;
  std::string name;
  std::string color;
  // A bare number as wide as Rights::bits in rights.hpp. In that set the right `kick` is bit 9, so
  // a set of it alone is 512.
  uint64_t rights = 0;
  bool operator==(const RoleInfo&) const = default;
};

struct CustomRole {
  uint32_t id = 0;
  std::string name;
  std::string color;
  bool priority_speaker = false;
  bool images = false;
  bool move_in_channels = false;
  bool bot = false;
  uint64_t rights = 0;
  bool operator==(const CustomRole&) const = default;
};

struct RoleTable {
  std::vector<RoleInfo> roles;
  std::vector<CustomRole> custom;
  std::string ai_color;
  bool operator==(const RoleTable&) const = default;
};

struct Kick {
  uint32_t session = 0;
  std::string reason;
  bool replaced = false;
  bool operator==(const Kick&) const = default;
};

struct Ban {
  uint32_t session = 0;
  std::string reason;
  uint64_t until_unix = 0;
  bool by_ip = false;
  bool operator==(const Ban&) const = default;
};

struct Admit {
  uint32_t session = 0;
  uint32_t role = 0;
  bool operator==(const Admit&) const = default;
};

struct RoleSet {
  uint32_t session = 0;
  uint32_t role = 0;
  bool operator==(const RoleSet&) const = default;
};

struct CustomRoleSet {
  uint32_t session = 0;
  uint32_t role = 0;
  bool on = false;
  bool operator==(const CustomRoleSet&) const = default;
};

struct Announcement {
  std::string text;
  std::string from;
  std::string update_version;
  uint32_t seconds = 0;
  bool operator==(const Announcement&) const = default;
};

// ---- groups, blobs, upkeep, remote administration ----

struct Mls {
  uint32_t channel = 0;
  Bytes message;
  uint64_t epoch = 0;
  bool operator==(const Mls&) const = default;
};

struct KeyPackageUpload {
  std::vector<Bytes> key_packages;
  bool operator==(const KeyPackageUpload&) const = default;
};

struct GroupInfoUpload {
  uint32_t channel = 0;
  uint64_t epoch = 0;
  Bytes group_info;
  bool create = false;
  bool operator==(const GroupInfoUpload&) const = default;
};

struct GroupInfoRequest {
  uint32_t channel = 0;
  bool operator==(const GroupInfoRequest&) const = default;
};

struct BlobHeader {
  uint32_t channel = 0;
  Bytes blob_id;
  uint32_t size = 0;
  bool operator==(const BlobHeader&) const = default;
};

struct Ping {
  uint64_t t = 0;
  uint32_t rtt_ms = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  uint64_t t = 0;
  bool operator==(const Pong&) const = default;
};

struct Stats {
  uint32_t session = 0;
  uint32_t rtt_ms = 0;
  uint32_t loss_permille = 0;
  uint32_t jitter_ms = 0;
  bool operator==(const Stats&) const = default;
};

struct AdminRequest {
  std::string json;
  // A control frame holds at most 65536 bytes of Envelope (kMaxFrame in control.hpp), and the
  // request id, keys and lengths count towards that, so the JSON in one piece has to be somewhat
  // shorter.
  bool more = false;  // a piece of a longer request: more pieces follow
  bool operator==(const AdminRequest&) const = default;
};

struct AdminResponse {
  // Bytes here but a string in AdminRequest, so code that handles both directions cannot treat the
  // two fields as one type.
  Bytes json;
  bool more = false;
  bool operator==(const AdminResponse&) const = default;
};

// ---- invites, medals, floor plan ----

struct InviteCreate {
  uint32_t role = 0;
  uint64_t expires_unix = 0;
  uint32_t max_uses = 0;
  uint32_t channel = 0;
  std::vector<uint32_t> custom_roles;
  std::string note;
  bool operator==(const InviteCreate&) const = default;
};

struct Invite {
  std::string code;
  std::string link;
  std::string app_link;
  std::string internet_link;
  std::string internet_app_link;
  bool operator==(const Invite&) const = default;
};

struct MedalGive {
  uint32_t session = 0;
  std::string title;
  std::string icon;
  std::string event;
  bool operator==(const MedalGive&) const = default;
};

struct MedalTake {
  uint32_t session = 0;
  uint32_t id = 0;
  bool operator==(const MedalTake&) const = default;
};

struct Seat {
  uint32_t id = 0;
  std::string label;
  uint32_t x = 0;
  uint32_t y = 0;
  bool operator==(const Seat&) const = default;
};

struct FloorTable {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  std::string label;
  bool operator==(const FloorTable&) const = default;
};

struct FloorPlan {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Seat> seats;
  std::vector<FloorTable> tables;
  bool self_pick = false;
  bool operator==(const FloorPlan&) const = default;
};

struct SeatTake {
  // With seat 0 the record itself encodes to nothing, but the Envelope still writes the key and a
  // length of 0, three bytes in all. The receiver therefore gets a SeatTake and not an Envelope
  // without a body.
  uint32_t seat = 0;
  bool operator==(const SeatTake&) const = default;
};

// Every body alternative of an Envelope with its field number, in
// field-number order: the variant, the field numbers and the names all come
// from this one list, so an alternative cannot lack its number or name.
#define KORVAN_PROTO_BODIES(X)                                                                            \
  X(Hello, 10) X(ServerHello, 11) X(Auth, 12) X(AuthResult, 13) X(ChannelTree, 20) X(ChannelUpsert, 21)   \
  X(ChannelRemove, 22) X(Join, 23) X(UserState, 24) X(UserLeft, 25) X(Move, 26) X(RoleTable, 27)          \
  X(WhisperTarget, 30) X(Mls, 40) X(KeyPackageUpload, 41) X(GroupInfoUpload, 42)                          \
  X(GroupInfoRequest, 43) X(BlobHeader, 50) X(Ping, 60) X(Pong, 61) X(Stats, 62) X(Kick, 70) X(Ban, 71)   \
  X(InviteCreate, 72) X(Invite, 73) X(Admit, 74) X(RoleSet, 75) X(CustomRoleSet, 76)                      \
  X(Announcement, 77) X(WebCert, 78) X(PrioritySet, 79) X(AdminRequest, 80) X(AdminResponse, 81)          \
  X(MedalGive, 82) X(MedalTake, 83) X(FloorPlan, 84) X(SeatTake, 85) X(Error, 99)

namespace detail {
// Drops its first argument. Each list entry expands to a comma and a type, so the expansion begins
// with a comma and needs something in front of it: `void , Hello , ServerHello ...` becomes
// std::variant<Hello, ServerHello, ...>.
template <class Sentinel, class... T>
struct body_variant {
  using type = std::variant<T...>;
};
}  // namespace detail

#define KORVAN_PROTO_BODY_TYPE(M, field) , M
// The body alternatives in field-number order; the index is the position.
using Body = detail::body_variant<void KORVAN_PROTO_BODIES(KORVAN_PROTO_BODY_TYPE)>::type;
#undef KORVAN_PROTO_BODY_TYPE

// The number of entries in the list, and the bound for each position. A new entry in the middle
// moves the positions after it, so a position means something only within one build; the field
// number is what identifies a body on the wire.
inline constexpr std::size_t kBodyCount = std::variant_size_v<Body>;

// The trailing comma is allowed in an initializer list, so no entry needs special treatment.
// Position 2, for example, holds 12, the number of Auth.
#define KORVAN_PROTO_BODY_FIELD(M, field) field,
// Field number of the body alternative at each position.
inline constexpr uint32_t kBodyField[] = {KORVAN_PROTO_BODIES(KORVAN_PROTO_BODY_FIELD)};
#undef KORVAN_PROTO_BODY_FIELD
// Position i has to mean the same body in both, since the encoder looks up the field number with
// the variant's index.
static_assert(std::size(kBodyField) == kBodyCount, "one field number per body");
// The upper limit matches the 100-entry lookup table in codec.cpp, which is indexed by field
// number, and the lower one keeps a body from taking the number of the request id.
static_assert(
    [] {
      // Strictly rising numbers also rule out duplicates. Gaps are fine, as from 13 to 20, but an
      // entry numbered 45 placed after BlobHeader (50) stops the build. The test i > 0 comes first
      // so that position 0 never looks at the element before it.
      for (std::size_t i = 0; i < kBodyCount; ++i)
        if (kBodyField[i] < 2 || kBodyField[i] >= 100 || (i > 0 && kBodyField[i] <= kBodyField[i - 1])) return false;
      return true;
    }(),
    "body field numbers rise from 2 (1 is the request id) to 99");

// Decoding fails with WireError kind invalid, without further detail.

struct Envelope {
  // An id of 0 is not written, so the receiver cannot tell it from a missing one.
  uint32_t request_id = 0;
  std::optional<Body> body;

  // Takes the message by value and moves it in, so a caller that passes an rvalue avoids a copy of
  // its strings and lists. A type that is not in Body, such as Channel, does not compile.
  template <class M>
  static Envelope of(M message, uint32_t request_id = 0) {
    return Envelope{request_id, Body{std::move(message)}};
  }
  // The body when it is of type M, else null.
  template <class M>
  const M* get() const {
    // Null stands both for no body and for a body of another type. The pointer leads into this
    // Envelope and is dangling once the body is replaced or the Envelope is gone.
    return body ? std::get_if<M>(&*body) : nullptr;
  }
  // Changes made through this pointer alter the Envelope itself, so a length taken from
  // encoded_len() earlier may no longer fit.
  template <class M>
  M* get() {
    return body ? std::get_if<M>(&*body) : nullptr;
  }

  uint64_t encoded_len() const;
  // Appends to `out` and keeps what is already there. No length is put in front, so the receiver
  // has to learn the end some other way; encode_frame adds that prefix for the control stream.
  void encode(Bytes& out) const;
  // Takes the whole span as one Envelope. Empty input is valid and gives request id 0 and no body.
  static expected<Envelope, WireError> decode(ByteSpan data);

  bool operator==(const Envelope&) const = default;
};

// Messages that travel only inside other messages (field number 0: no body).
#define KORVAN_PROTO_PARTS(X) \
  X(ImagePolicy, 0) X(Channel, 0) X(Medal, 0) X(RoleInfo, 0) X(CustomRole, 0) X(Seat, 0) X(FloorTable, 0)

// Every message type has the same size and write operations for its own
// fields; X(Type, field_number).
#define KORVAN_PROTO_MESSAGES(X) KORVAN_PROTO_BODIES(X) KORVAN_PROTO_PARTS(X)

// Makes plain overloads, one pair per type. The field number is not used here, which is why the
// parts can carry 0.
#define KORVAN_PROTO_DECLARE(M, field)    \
  uint64_t encoded_len(const M& message); \
  void encode(const M& message, Bytes& out);
KORVAN_PROTO_MESSAGES(KORVAN_PROTO_DECLARE)
#undef KORVAN_PROTO_DECLARE

// Reads one message of type M from exactly the given bytes, with the rules of
// an Envelope; instantiated for every type of KORVAN_PROTO_MESSAGES.
template <class M>
expected<M, WireError> decode_message(ByteSpan data);

// Name of the body alternative at a position, as in the schema ("Hello" ... "Error").
const char* body_name(std::size_t position);

}  // namespace korvan::proto
