// The client commands as the page sends them under "command".
#include <gtest/gtest.h>

#include <string>

#include "korvan/bridge/names.hpp"
#include "korvan/bridge/read.hpp"
#include "read_cases.hpp"

namespace korvan::bridge {
namespace {

namespace cmd = client::cmd;
using test::expect_failures;

auto read = [](const json::Value& v) { return command_from_json(v); };

// Gives the command read from a text that must be accepted. After a refusal it is a default
// Command, whose index is 0, and the recorded failure carries the reader's message.
client::Command ok(std::string_view text) {
  auto r = command_from_json(parse_page(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : client::Command{};
}

// Written out in position order, so a moved or renamed tag shows in the rows with an unknown
// variant. The 26 names stand at positions 0 to 25, which the numeric tags in these tests rely on.
const std::string kAllTags =
    "one of `trust`, `join`, `set_whisper`, `push_to_whisper`, `create_channel`, `chat`, `kick`, `move_user`, `ban`, "
    "`admit`, `private_chat`, `announce`, `create_invite`, `give_medal`, `take_seat`, `take_medal`, `set_priority`, "
    "`set_custom_role`, `set_role`, `send_image`, `set_mute`, `set_deaf`, `set_volume`, `audio`, `push_to_talk`, "
    "`disconnect`";

// Keys that satisfy every command at once, each with the one kind all its users share.
constexpr std::string_view kEveryKey =
    R"("accept":true,"channel":1,"down":true,"name":"n","text":"t","session":1,"role":1,"rank":1,)"
    R"("title":"t","icon":"i","seat":1,"id":1,"on":true,"data":"d","fingerprint":"f","volume":1,"audio":{})";

TEST(Command, EveryTagSelectsItsAlternativeByNameAndByPosition) {
  // Commands also accept the position itself as the tag, so the order of kCommandTags is part of
  // what a page can send: a tag put in the middle shifts the numbers of those behind it. Name and
  // number must reach the same alternative, and command_name must lead back from it to the tag.
  for (std::size_t i = 0; i < kCommandTags.size(); ++i) {
    auto named = ok("{\"cmd\":\"" + std::string(kCommandTags[i]) + "\"," + std::string(kEveryKey) + "}");
    EXPECT_EQ(named.index(), i) << kCommandTags[i];
    EXPECT_EQ(client::command_name(named), kCommandTags[i]);
    auto numbered = ok("{\"cmd\":" + std::to_string(i) + "," + std::string(kEveryKey) + "}");
    EXPECT_EQ(numbered.index(), i);
  }
}

TEST(Command, TagsAndFrames) {
  // 26 is of the right kind but equals the number of tags, one past the last position, so the
  // error gives the range. -1 and 1.0 are no unsigned integers and are refused as a kind. "join "
  // shows that names aren't trimmed. Text that is not JSON reads as null, which commands call
  // "unit value".
  expect_failures(read, {
      {R"({"cmd":26})", "invalid value: integer `26`, expected variant index 0 <= i < 26"},
      {R"({"cmd":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"cmd":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"cmd":null})", "invalid type: unit value, expected variant identifier"},
      {R"({"cmd":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"cmd":"Join","channel":3})", "unknown variant `Join`, expected " + kAllTags},
      {R"({"cmd":"join "})", "unknown variant `join `, expected " + kAllTags},
      {R"({"channel":3})", "missing field `cmd`"},
      {R"({})", "missing field `cmd`"},
      {R"([])", "missing field `cmd`"},
      {"null", "invalid type: unit value, expected internally tagged enum Command"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Command"},
      {R"("join")", "invalid type: string \"join\", expected internally tagged enum Command"},
      {"not json", "invalid type: unit value, expected internally tagged enum Command"},
  });
  EXPECT_TRUE(std::holds_alternative<cmd::Disconnect>(ok(R"({"cmd":25})")));
  EXPECT_TRUE(std::holds_alternative<cmd::PushToWhisper>(ok(R"({"cmd":"push_to_whisper","down":true})")));
  EXPECT_TRUE(std::holds_alternative<cmd::SetCustomRole>(ok(R"({"cmd":"set_custom_role","session":1,"role":2,"on":true})")));
}

TEST(Command, DefaultsNullAndAbsent) {
  auto join = std::get<cmd::Join>(ok(R"({"channel":3,"cmd":"join"})"));
  EXPECT_EQ(join.channel, 3u);
  EXPECT_FALSE(join.password);
  EXPECT_FALSE(std::get<cmd::Join>(ok(R"({"cmd":"join","channel":3,"password":null})")).password);
  // An empty password differs from none: this comparison holds just when the optional has a value
  // and that value is "". An absent key and null both leave it unset.
  EXPECT_EQ(std::get<cmd::Join>(ok(R"({"cmd":"join","channel":3,"password":""})")).password, "");

  auto ban = std::get<cmd::Ban>(ok(R"({"cmd":"ban","session":5})"));
  EXPECT_EQ(ban.reason, "");
  EXPECT_EQ(ban.until_unix, 0u);
  EXPECT_FALSE(ban.by_ip);
  EXPECT_EQ(std::get<cmd::SetPriority>(ok(R"({"cmd":"set_priority","session":5,"on":true})")).minutes, 0u);
  EXPECT_EQ(std::get<cmd::CreateChannel>(ok(R"({"cmd":"create_channel","name":"name"})")).parent, 0u);
  auto whisper = std::get<cmd::SetWhisper>(ok(R"({"cmd":"set_whisper"})"));
  // Both lists have defaults, so a bare set_whisper is valid and gives two empty ones.
  EXPECT_TRUE(whisper.channels.empty() && whisper.sessions.empty());
  EXPECT_FALSE(std::get<cmd::Chat>(ok(R"({"cmd":"chat","text":"text","quote":null})")).quote);
  EXPECT_FALSE(std::get<cmd::Chat>(ok(R"({"cmd":"chat","text":"text"})")).quote);
  // The quote is given as an array here, its name first and its text second.
  auto quoted = std::get<cmd::PrivateChat>(ok(R"({"cmd":"private_chat","session":2,"text":"t","quote":["a","b"]})"));
  EXPECT_EQ(quoted.quote, (e2e::Quote{"a", "b"}));
  EXPECT_TRUE(std::holds_alternative<cmd::Disconnect>(ok(R"({"cmd":"disconnect","session":1})")));
  EXPECT_FALSE(std::get<cmd::SendImage>(ok(R"({"cmd":"send_image","data":"x","peer":null})")).peer);

  // 18446744073709551615 is the largest u64. A double can't hold it exactly, so this fails if the
  // number passes through floating point on its way.
  auto invite = std::get<cmd::CreateInvite>(
      ok(R"({"cmd":"create_invite","rank":1,"custom_roles":[4,5],"expires_unix":18446744073709551615,"note":"n"})"));
  EXPECT_EQ(invite.custom_roles, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(invite.expires_unix, UINT64_MAX);
  EXPECT_EQ(invite.channel, 0u);
}

TEST(Command, WidthsAndKinds) {
  EXPECT_EQ(std::get<cmd::SetVolume>(ok(R"({"cmd":"set_volume","fingerprint":"f","volume":1})")).volume, 1.0f);
  // The largest u32 passes; 4294967296, one more, is refused below. Channel 0 is an accepted
  // number too.
  EXPECT_EQ(std::get<cmd::MoveUser>(ok(R"({"cmd":"move_user","session":4294967295,"channel":0})")).session,
            4294967295u);
  // Right kind but out of range gives an invalid value, as -1 for a u32; another kind gives an
  // invalid type, and digits in a string are not converted. A quote may itself be null, as the
  // chat test above shows, but a null name inside it is refused.
  expect_failures(read, {
      {R"({"cmd":"move_user","session":-1,"channel":0})", "invalid value: integer `-1`, expected u32"},
      {R"({"cmd":"move_user","session":4294967296,"channel":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"cmd":"take_seat","seat":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"cmd":"set_mute","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"cmd":"set_mute","on":null})", "invalid type: unit value, expected a boolean"},
      {R"({"cmd":"ban","session":1,"until_unix":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"cmd":"ban","session":1,"until_unix":"0"})", "invalid type: string \"0\", expected u64"},
      {R"({"cmd":"set_volume","fingerprint":"f","volume":"1"})", "invalid type: string \"1\", expected f32"},
      {R"({"cmd":"announce","text":7})", "invalid type: integer `7`, expected a string"},
      {R"({"cmd":"set_whisper","channels":{}})", "invalid type: map, expected a sequence"},
      {R"({"cmd":"set_whisper","sessions":[1,-2]})", "invalid value: integer `-2`, expected u32"},
      {R"({"cmd":"chat","text":"t","quote":"q"})", "invalid type: string \"q\", expected struct Quote"},
      {R"({"cmd":"chat","text":"t","quote":{"name":"a"}})", "missing field `text`"},
      {R"({"cmd":"chat","text":"t","quote":{"name":null,"text":"b"}})",
       "invalid type: unit value, expected a string"},
      {R"({"cmd":"audio","audio":{"mode":"Voice"}})",
       "unknown variant `Voice`, expected one of `voice`, `push_to_talk`, `always`"},
      {R"({"cmd":"audio"})", "missing field `audio`"},
  });
}

TEST(Command, KeysInByteOrder) {
  // Two orders are at work. Values are read by sorted key, whatever the order in the text:
  // "session" is written first here, yet the bad "channel" is reported. Only after that are
  // missing fields looked for, in declared order: with nothing given, give_medal asks for
  // "session", and with that given, for "title".
  expect_failures(read, {
      // A bad value is found before a missing key is counted.
      {R"({"cmd":"give_medal","title":5})", "invalid type: integer `5`, expected a string"},
      // Of two bad values, the key first in byte order: "channel" before "session".
      {R"({"session":"s","cmd":"move_user","channel":"c"})", "invalid type: string \"c\", expected u32"},
      // Missing keys in declared order.
      {R"({"cmd":"give_medal"})", "missing field `session`"},
      {R"({"cmd":"give_medal","session":1,"icon":"i"})", "missing field `title`"},
  });
}

TEST(Command, ArrayForm) {
  // Array elements go by declared order, not by sorted key: 5 is the session although "channel"
  // sorts first.
  auto move = std::get<cmd::MoveUser>(ok(R"(["move_user",5,2])"));
  EXPECT_EQ(move.session, 5u);
  EXPECT_EQ(move.channel, 2u);
  // One list fills channels; sessions, left off at the end, keeps its default.
  auto whisper = std::get<cmd::SetWhisper>(ok(R"(["set_whisper",[1]])"));
  EXPECT_EQ(whisper.channels, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(whisper.sessions.empty());
  // A position serves as the tag in the array form too.
  EXPECT_TRUE(std::holds_alternative<cmd::Disconnect>(ok(R"([25])")));
  // For a missing element the length is the position of the field that couldn't be filled:
  // create_channel can do without its parent, so it reports 1 although nothing follows the tag.
  // For surplus elements it is the number given without the tag, 2 for ["set_mute",true,1]. A
  // surplus inside a quote keeps the record reader's wording, because the commands' own wording
  // covers just their outer array.
  expect_failures(read, {
      {R"(["move_user",5])", "invalid length 1, expected struct variant Command::MoveUser with 2 elements"},
      {R"(["create_channel"])", "invalid length 1, expected struct variant Command::CreateChannel with 2 elements"},
      {R"(["trust"])", "invalid length 0, expected struct variant Command::Trust with 1 element"},
      {R"(["set_mute",true,1])", "invalid length 2, expected fewer elements in array"},
      {R"(["disconnect",null])", "invalid length 1, expected fewer elements in array"},
      {R"(["set_whisper",[],[],[]])", "invalid length 3, expected fewer elements in array"},
      // The elements that are there are read before the surplus counts.
      {R"(["set_mute",1,1])", "invalid type: integer `1`, expected a boolean"},
      {R"(["chat","t",["a"]])", "invalid length 1, expected struct Quote with 2 elements"},
      {R"(["chat","t",["a","b","c"]])", "invalid length 3, expected 2 elements in sequence"},
  });
}

}  // namespace
}  // namespace korvan::bridge
