/*
 * Pins the exact one-line texts that debug_text gives for events and errors, and checks when
 * debug_event writes them to stderr. Tables pair a value with its full expected text, so a field
 * that is added, renamed or moved in the output makes a row fail. Escaping is tested separately
 * through debug_quoted. The last test changes KORVAN_DEBUG in the process environment and removes
 * it again at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "debug_text.hpp"
#include "korvan/crypto/identity.hpp"

namespace korvan::cli {
namespace {

using E = e2e::Event;

// Gives a new key on every call, so no expected text can hold it as a constant. The dereference
// relies on parse_public_key accepting the bytes that an Identity hands out.
identity::PublicKey some_key() {
  auto id = identity::Identity::generate();
  return *identity::parse_public_key(id.public_key());
}

TEST(DebugText, Events) {
  const auto key = some_key();
  // Events show a key as its short fingerprint and not as its bytes; the expected piece is
  // computed from the key of this run.
  const std::string k = "PublicKey(" + identity::short_fingerprint(key.bytes()) + ")";
  // Fields left out here must still be printed with their defaults, such as "self_mute: false",
  // "seat: 0" and "[]" for the empty lists.
  proto::UserState bare;
  bare.session = 3;
  bare.channel = 2;
  bare.display_name = "Ann";
  bare.identity_key = {1, 2};
  bare.role = 1;
  // Copied once bare is complete, so the two UserChanged rows differ only in the roles and medals.
  proto::UserState decorated = bare;
  decorated.custom_roles = {4, 5};
  decorated.medals = {proto::Medal{9, "Hero", "star", "LAN", 1700000000, "Boss"}};
  E::Image image{};
  image.channel = 2;
  image.from = key;
  image.from_name = "Ann";
  // Byte arrays are printed as decimal numbers, which makes this sixteen times 7 in the expected
  // text.
  image.blob_id.fill(7);
  // Set on purpose although the expected text has no key field: the dump of an image must leave
  // the key out.
  image.key.fill(0xAB);
  image.size = 10;
  // The form follows the event: a bare name when it carries nothing, round brackets around a
  // single unnamed value, braces around named fields. An absent quote reads None and a present one
  // Some(...).
  const std::pair<E::Value, std::string> cases[] = {
      {E::LoggedIn{5, "Party"}, R"(LoggedIn { session: 5, server_name: "Party" })"},
      {E::WaitingForAdmit{}, "WaitingForAdmit"},
      {E::DirectLink{"korvan://x"}, R"(DirectLink("korvan://x"))"},
      {E::Rejected{401, "wrong password"}, R"(Rejected { code: 401, message: "wrong password" })"},
      {E::ChannelsChanged{}, "ChannelsChanged"},
      {E::InviteCreated{{"c", "l", "a", "il", "ial"}},
       R"(InviteCreated(Invite { code: "c", link: "l", app_link: "a", internet_link: "il", internet_app_link: "ial" }))"},
      {E::Announcement{{"Bye", "Boss", "1.7.0", 60}},
       R"(Announcement(Announcement { text: "Bye", from: "Boss", update_version: "1.7.0", seconds: 60 }))"},
      {E::WebCert{{{1}, 2, {}, {3, 4}, 5, {}, 6}},
       "WebCert(WebCert { hash: [1], not_after: 2, signature: [], rtc_hash: [3, 4], rtc_not_after: 5, rtc_signature: "
       "[], rtc_port: 6 })"},
      {E::PeerStats{3, 12, 5}, "PeerStats { session: 3, rtt_ms: 12, loss_permille: 5 }"},
      {E::UserChanged{bare},
       R"(UserChanged(UserState { session: 3, channel: 2, display_name: "Ann", identity_key: [1, 2], role: 1, self_mute: false, self_deaf: false, server_mute: false, waiting: false, custom_roles: [], priority_until: 0, bot: false, medals: [], seat: 0 }))"},
      {E::UserChanged{decorated},
       R"(UserChanged(UserState { session: 3, channel: 2, display_name: "Ann", identity_key: [1, 2], role: 1, self_mute: false, self_deaf: false, server_mute: false, waiting: false, custom_roles: [4, 5], priority_until: 0, bot: false, medals: [Medal { id: 9, title: "Hero", icon: "star", event: "LAN", date: 1700000000, given_by: "Boss" }], seat: 0 }))"},
      {E::UserLeft{3}, "UserLeft { session: 3 }"},
      {E::JoinedChannel{2}, "JoinedChannel { channel: 2 }"},
      {E::ChannelSecured{2, 1, 2}, "ChannelSecured { channel: 2, epoch: 1, members: 2 }"},
      {E::Chat{2, key, "Ann", "hi", std::nullopt}, R"(Chat { channel: 2, from: )" + k + R"(, from_name: "Ann", text: "hi", quote: None })"},
      {E::Chat{2, key, "Ann", "hi", e2e::Quote{"Bob", "yo"}},
       R"(Chat { channel: 2, from: )" + k + R"(, from_name: "Ann", text: "hi", quote: Some(Quote { name: "Bob", text: "yo" }) })"},
      {image, R"(Image { channel: 2, from: )" + k +
                  R"(, from_name: "Ann", blob_id: [7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7], size: 10 })"},
      {E::ServerError{517, "no"}, R"(ServerError { code: 517, message: "no" })"},
      {E::WhisperSecured{3, 4, 2}, "WhisperSecured { owner: 3, group: 4, members: 2 }"},
      {E::PrivateChat{4, key, "Bob", "psst", std::nullopt},
       R"(PrivateChat { peer: 4, from: )" + k + R"(, from_name: "Bob", text: "psst", quote: None })"},
      {E::WhisperEnded{3, 4}, "WhisperEnded { owner: 3, group: 4 }"},
      {E::Pong{1234}, "Pong { t: 1234 }"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(debug_text(E{value}), text);
}

TEST(DebugText, ImageKeyNeverShows) {
  E::Image image{};
  image.from = some_key();
  // 0xAB is 171 in decimal, the form in which bytes are printed, so a key that slipped into the
  // text would be found by that number.
  image.key.fill(0xAB);
  EXPECT_EQ(debug_text(E{image}).find("171"), std::string::npos);
}

TEST(DebugText, TextsAreEscapedOnOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"two\nlines\r\tand\0zero", R"("two\nlines\r\tand\0zero")"},
      {std::string("bell\x07", 5), R"("bell\u{7}")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"\xE2\x80\xA8", R"("\u{2028}")"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  // Made from a plain literal, the row with the zero byte stops there and keeps 14 characters; the
  // loop puts the full 19 back before quoting.
  for (const auto& [in, out] : cases) {
    // The zero byte needs its length given.
    const std::string text = in == "two\nlines\r\tand" ? std::string("two\nlines\r\tand\0zero", 19) : in;
    EXPECT_EQ(debug_quoted(text), out);
  }
}

TEST(DebugText, Errors) {
  EXPECT_EQ(debug_text(LinkError::server_key_changed("AAA", "BBB")), R"(ServerKeyChanged { expected: "AAA", actual: "BBB" })");
  EXPECT_EQ(debug_text(LinkError::tls("TLS exporter not available")), R"(Tls("TLS exporter not available"))");
  EXPECT_EQ(debug_text(LinkError::connect("x")), R"(Connect("x"))");
  EXPECT_EQ(debug_text(LinkError::connection("x")), R"(Connection("x"))");
  EXPECT_EQ(debug_text(LinkError::protocol("x")), R"(Protocol("x"))");
  // Just the beginning is compared, because the message after it comes from the system. 111 is the
  // number for a refused connection on Linux.
  EXPECT_TRUE(debug_text(LinkError::io_error(std::make_error_code(std::errc::connection_refused))).starts_with("Io(Os { code: 111"));
  // Opus error numbers are shown by name: -7 is AllocFail and -1 BadArg. -8 lies outside the codes
  // that libopus defines and reads Unknown.
  EXPECT_EQ(debug_text(media::MediaError::opus("opus_decoder_create", -7)),
            R"(Opus(Error { function: "opus_decoder_create", code: AllocFail }))");
  EXPECT_EQ(debug_text(media::MediaError::opus("opus_encode", -1)), R"(Opus(Error { function: "opus_encode", code: BadArg }))");
  EXPECT_EQ(debug_text(media::MediaError::opus("opus_encode", -8)), R"(Opus(Error { function: "opus_encode", code: Unknown }))");
  EXPECT_EQ(debug_text(media::MediaError::frame_size(959)), "FrameSize(959)");
  EXPECT_EQ(debug_text(crypto::CryptoError::mls("bad")), R"(Mls("bad"))");
  EXPECT_EQ(debug_text(crypto::CryptoError::sframe("bad")), R"(Sframe("bad"))");
  // Errors that carry no detail are printed as the bare name, without brackets.
  EXPECT_EQ(debug_text(crypto::CryptoError::invalid_key()), "InvalidKey");
  EXPECT_EQ(debug_text(crypto::CryptoError::unexpected_message("m")), R"(Unexpected("m"))");
  EXPECT_EQ(debug_text(crypto::CryptoError::decrypt()), "Decrypt");
  EXPECT_EQ(debug_text(crypto::CryptoError::suite_unavailable()), "SuiteUnavailable");
}

TEST(DebugText, DumpFollowsTheVariable) {
  // Without the variable debug_event must stay silent. The loop below sets it in the same process,
  // so a setting remembered from this first call would fail there.
  unsetenv("KORVAN_DEBUG");
  testing::internal::CaptureStderr();
  debug_event(0, E{E::Pong{1}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Being set is what counts, not the value: even "0" turns the dump on.
  for (const char* value : {"", "0"}) {
    setenv("KORVAN_DEBUG", value, 1);
    testing::internal::CaptureStderr();
    debug_event(0, E{E::Rejected{401, "wrong"}});
    // The number in brackets is the first argument of debug_event, and the line ends with a line
    // break that debug_text itself does not add.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[0] Rejected { code: 401, message: \"wrong\" }\n") << value;
  }
  unsetenv("KORVAN_DEBUG");
}

}  // namespace
}  // namespace korvan::cli
