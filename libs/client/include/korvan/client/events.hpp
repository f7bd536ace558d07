#pragma once
// What a client session reports to its front end, one variant per "type",
// fields in the order the front ends read them. `ended` is always the last.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvan/client/view.hpp"
#include "korvan/crypto/e2e/chat.hpp"

namespace korvan::client {

enum class Phase : std::uint8_t { resolving, connecting, logging_in, securing };
enum class NoticeKind : std::uint8_t {
  connected, arrived, moved, left, server_error, not_sent, image_refused, role_changed, waiting
};
enum class AudioDevice : std::uint8_t { input, output };
enum class EndReason : std::uint8_t {
  disconnected, cancelled, untrusted, timeout, key_changed, password_wrong, rejected, kicked, replaced, lost, failed
};

std::string_view phase_name(Phase p);
std::string_view notice_name(NoticeKind k);
std::string_view end_reason_name(EndReason r);
// The `error` flag of `ended`.
bool end_reason_is_error(EndReason r);

namespace ev {
using e2e::Quote;
struct WebCert {
  std::string hash;
  std::uint64_t not_after = 0;
  std::string signature;
  std::string rtc_hash;
  std::uint64_t rtc_not_after = 0;
  std::string rtc_signature;
  std::uint32_t rtc_port = 0;
  bool operator==(const WebCert&) const = default;
};
struct Announcement {
  std::string from, text, update_version;
  std::uint32_t seconds = 0;
  bool operator==(const Announcement&) const = default;
};
struct Invite {
  std::string code, link, app_link, internet_link, internet_app_link;
  bool operator==(const Invite&) const = default;
};
struct Phase {
  client::Phase step = client::Phase::resolving;
  std::string detail;
  bool operator==(const Phase&) const = default;
};
struct Trust {
  std::string address, fingerprint;
  // Set to the pin file's path when it could not be read: the server may be
  // one already known under another key, and nothing is remembered.
  std::string damaged;
  bool operator==(const Trust&) const = default;
};
struct KeyChanged {
  std::string address, expected, actual;
  bool operator==(const KeyChanged&) const = default;
};
struct LoggedIn {
  std::string server_name;
  std::string identity;  // the own fingerprint
  std::string server;    // the server's fingerprint
  bool operator==(const LoggedIn&) const = default;
};
struct Waiting {
  bool operator==(const Waiting&) const = default;
};
struct DirectLink {
  std::string link;
  bool operator==(const DirectLink&) const = default;
};
struct Talking {
  std::vector<std::uint32_t> sessions, whispering;
  bool operator==(const Talking&) const = default;
};
// `short_` is "short" in the page's JSON.
struct Chat {
  std::uint32_t channel = 0;
  std::string from, short_, text;
  std::optional<Quote> quote;
  bool me = false;
  std::uint64_t at = 0;
  bool operator==(const Chat&) const = default;
};
struct Private {
  std::uint32_t peer = 0;
  std::string peer_name, peer_key, from, short_, text;
  std::optional<Quote> quote;
  bool me = false;
  std::uint64_t at = 0;
  bool operator==(const Private&) const = default;
};
struct ImagePeer {
  std::uint32_t session = 0;
  std::string name, key;
  bool operator==(const ImagePeer&) const = default;
};
struct Image {
  std::optional<ImagePeer> peer;
  std::uint32_t channel = 0;
  std::string from, short_, mime, data;
  std::uint32_t width = 0, height = 0;
  bool me = false;
  std::uint64_t at = 0;
  bool operator==(const Image&) const = default;
};
struct Notice {
  NoticeKind kind = NoticeKind::connected;
  std::string name, channel, detail;
  bool operator==(const Notice&) const = default;
};
struct Level {
  float db = 0;
  bool sending = false, whispering = false;
  bool operator==(const Level&) const = default;
};
struct Stats {
  std::optional<std::uint64_t> rtt_ms;
  float loss_pct = 0;
  std::uint32_t jitter_ms = 0;
  bool saver = false;
  bool operator==(const Stats&) const = default;
};
struct AudioError {
  AudioDevice device = AudioDevice::input;
  std::string detail;
  bool operator==(const AudioError&) const = default;
};
struct Ended {
  EndReason reason = EndReason::failed;
  std::string detail;
  bool error = true;
  bool operator==(const Ended&) const = default;
};
}  // namespace ev

// In the order of the variant index; `view` carries the SessionView itself.
using UiEvent = std::variant<ev::WebCert, ev::Announcement, ev::Invite, ev::Phase, ev::Trust, ev::KeyChanged,
                             ev::LoggedIn, ev::Waiting, ev::DirectLink, SessionView, ev::Talking, ev::Chat,
                             ev::Private, ev::Image, ev::Notice, ev::Level, ev::Stats, ev::AudioError, ev::Ended>;

// The "type" name of each variant.
std::string_view event_name(const UiEvent& e);

// Called once per event, always on the session thread; must hand the event
// to the front end's own thread itself.
using EventSink = std::function<void(UiEvent)>;

}  // namespace korvan::client
