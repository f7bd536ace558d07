/*
 * Turns session events and errors into single-line text for reading in a log. Each debug_text
 * overload picks out the event or error kind and renders its fields to finished strings, which Rec
 * or tuple then joins. Nested values are rendered first and passed in as plain text, so the record
 * builder escapes nothing itself. Free text goes through debug_quoted, which keeps a line break in
 * a message from splitting the output. Only debug_event writes anything; the other functions
 * return new strings and share no state.
 */
#include "debug_text.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvan/base/utf8.hpp"

namespace korvan::cli {

namespace {

using namespace std::string_view_literals;

// Builds "Name { a: 1, b: 2 }", "Name(x)" or "Name".
class Rec {
 public:
  explicit Rec(std::string_view name) : out_(name) {}
  // The value is appended as it stands, so texts must come through q() first.
  // Rec("Pong").field("t", "5").done() gives Pong { t: 5 }.
  Rec& field(std::string_view name, const std::string& value) {
    out_ += first_ ? " { "sv : ", "sv;
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  // Adds the closing brace only if a field opened one; without fields the bare name is left. The
  // string is moved out, so this must be the last call on the record.
  std::string done() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  // True until the first field; it decides both the separator and whether done() has a brace to
  // close.
  bool first_ = true;
};

// The value must already be rendered: a text passed without q() would appear unquoted and
// unescaped.
std::string tuple(std::string_view name, const std::string& value) { return fmt::format("{}({})", name, value); }
std::string num(std::uint64_t v) { return std::to_string(v); }
std::string boolean(bool b) { return b ? "true" : "false"; }
std::string q(std::string_view s) { return debug_quoted(s); }
// Elements print as decimal numbers, not as characters or hex: the bytes 1 and 255 give [1, 255],
// and an empty range gives [].
template <class Range>
std::string bytes(const Range& r) {
  std::string out = "[";
  bool first = true;
  for (auto b : r) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(static_cast<unsigned>(b));
  }
  return out + "]";
}
// Like bytes(), but the caller's function renders each element, so whole records can be nested, as
// with the medals of a user.
template <class Range, class F>
std::string list(const Range& r, F each) {
  std::string out = "[";
  bool first = true;
  for (const auto& x : r) {
    if (!first) out += ", ";
    first = false;
    out += each(x);
  }
  return out + "]";
}
std::string key(const identity::PublicKey& k) { return k.debug_text(); }
// The bare record, shared by the optional quote of a chat and by a quoted payload, where a quote
// is always present.
std::string quote_record(const e2e::Quote& qt) {
  return Rec("Quote").field("name", q(qt.name)).field("text", q(qt.text)).done();
}
// Some(...) and None keep a missing quote apart from one whose texts are empty.
std::string quote(const std::optional<e2e::Quote>& qt) { return qt ? "Some(" + quote_record(*qt) + ")" : "None"; }
// Unlike quote(), this does not show absence: a missing name and an empty one both print as a pair
// of quotes.
std::string name(const std::optional<std::string>& n) { return q(n.value_or("")); }

std::string medal(const proto::Medal& m) {
  return Rec("Medal")
      .field("id", num(m.id))
      .field("title", q(m.title))
      .field("icon", q(m.icon))
      .field("event", q(m.event))
      .field("date", num(m.date))
      .field("given_by", q(m.given_by))
      .done();
}

std::string payload(const e2e::ChatPayload& p) {
  if (auto* t = std::get_if<e2e::ChatPayload::Text>(&p.value)) return tuple("Text", q(t->text));
  if (auto* i = std::get_if<e2e::ChatPayload::Image>(&p.value))
    return Rec("Image").field("blob_id", bytes(i->blob_id)).field("size", num(i->size)).done();
  // Whatever is neither Text nor Image is taken to be Quoted. std::get throws on any other
  // alternative, so a new payload type needs its own branch above this line.
  const auto& qd = std::get<e2e::ChatPayload::Quoted>(p.value);
  return Rec("Quoted").field("quote", quote_record(qd.quote)).field("text", q(qd.text)).done();
}

// The visitor for std::visit, with one overload per event type. An event type without a matching
// overload does not compile, so a new one must be given its text here. The names are written out
// by hand and do not follow a rename of the type.
struct EventText {
  std::string operator()(const e2e::Event::LoggedIn& e) {
    return Rec("LoggedIn").field("session", num(e.session)).field("server_name", q(e.server_name)).done();
  }
  std::string operator()(const e2e::Event::WaitingForAdmit&) { return "WaitingForAdmit"; }
  std::string operator()(const e2e::Event::DirectLink& e) { return tuple("DirectLink", q(e.link)); }
  std::string operator()(const e2e::Event::Rejected& e) {
    return Rec("Rejected").field("code", num(e.code)).field("message", q(e.message)).done();
  }
  std::string operator()(const e2e::Event::ChannelsChanged&) { return "ChannelsChanged"; }
  std::string operator()(const e2e::Event::RolesChanged&) { return "RolesChanged"; }
  std::string operator()(const e2e::Event::FloorChanged&) { return "FloorChanged"; }
  std::string operator()(const e2e::Event::InviteCreated& e) {
    const auto& i = e.invite;
    // The outer name is the event and the inner one the record it carries, giving
    // InviteCreated(Invite { code: ... }).
    return tuple("InviteCreated", Rec("Invite")
                                      .field("code", q(i.code))
                                      .field("link", q(i.link))
                                      .field("app_link", q(i.app_link))
                                      .field("internet_link", q(i.internet_link))
                                      .field("internet_app_link", q(i.internet_app_link))
                                      .done());
  }
  std::string operator()(const e2e::Event::Announcement& e) {
    const auto& a = e.announcement;
    return tuple("Announcement", Rec("Announcement")
                                     .field("text", q(a.text))
                                     .field("from", q(a.from))
                                     .field("update_version", q(a.update_version))
                                     .field("seconds", num(a.seconds))
                                     .done());
  }
  std::string operator()(const e2e::Event::WebCert& e) {
    const auto& c = e.cert;
    return tuple("WebCert", Rec("WebCert")
                                .field("hash", bytes(c.hash))
                                .field("not_after", num(c.not_after))
                                .field("signature", bytes(c.signature))
                                .field("rtc_hash", bytes(c.rtc_hash))
                                .field("rtc_not_after", num(c.rtc_not_after))
                                .field("rtc_signature", bytes(c.rtc_signature))
                                .field("rtc_port", num(c.rtc_port))
                                .done());
  }
  std::string operator()(const e2e::Event::PeerStats& e) {
    return Rec("PeerStats")
        .field("session", num(e.session))
        .field("rtt_ms", num(e.rtt_ms))
        .field("loss_permille", num(e.loss_permille))
        .done();
  }
  // Uses the UserState overload, so a user looks the same inside an event as when printed alone.
  std::string operator()(const e2e::Event::UserChanged& e) { return tuple("UserChanged", debug_text(e.user)); }
  std::string operator()(const e2e::Event::UserLeft& e) { return Rec("UserLeft").field("session", num(e.session)).done(); }
  std::string operator()(const e2e::Event::JoinedChannel& e) {
    return Rec("JoinedChannel").field("channel", num(e.channel)).done();
  }
  std::string operator()(const e2e::Event::ChannelSecured& e) {
    return Rec("ChannelSecured")
        .field("channel", num(e.channel))
        .field("epoch", num(e.epoch))
        .field("members", num(e.members))
        .done();
  }
  std::string operator()(const e2e::Event::Chat& e) {
    return Rec("Chat")
        .field("channel", num(e.channel))
        .field("from", key(e.from))
        .field("from_name", name(e.from_name))
        .field("text", q(e.text))
        .field("quote", quote(e.quote))
        .done();
  }
  std::string operator()(const e2e::Event::Image& e) {
    // The blob key stays out: a log line must not open the picture.
    return Rec("Image")
        .field("channel", num(e.channel))
        .field("from", key(e.from))
        .field("from_name", name(e.from_name))
        .field("blob_id", bytes(e.blob_id))
        .field("size", num(e.size))
        .done();
  }
  std::string operator()(const e2e::Event::ServerError& e) {
    return Rec("ServerError").field("code", num(e.code)).field("message", q(e.message)).done();
  }
  std::string operator()(const e2e::Event::WhisperSecured& e) {
    return Rec("WhisperSecured")
        .field("owner", num(e.owner))
        .field("group", num(e.group))
        .field("members", num(e.members))
        .done();
  }
  std::string operator()(const e2e::Event::PrivateChat& e) {
    return Rec("PrivateChat")
        .field("peer", num(e.peer))
        .field("from", key(e.from))
        .field("from_name", name(e.from_name))
        .field("text", q(e.text))
        .field("quote", quote(e.quote))
        .done();
  }
  std::string operator()(const e2e::Event::WhisperEnded& e) {
    return Rec("WhisperEnded").field("owner", num(e.owner)).field("group", num(e.group)).done();
  }
  std::string operator()(const e2e::Event::Pong& e) { return Rec("Pong").field("t", num(e.t)).done(); }
  std::string operator()(const e2e::Event::PrivateNotSent& e) {
    // The payload is rendered in full, so the text of the undelivered message appears in the line.
    return Rec("PrivateNotSent").field("peer", num(e.peer)).field("payload", payload(e.payload)).done();
  }
};

// Names for libopus's negative error codes, for instance -1 for OPUS_BAD_ARG. Zero and all other
// values become Unknown, and the number itself is not shown.
std::string opus_code(int code) {
  switch (code) {
    case -1: return "BadArg";
    case -2: return "BufferTooSmall";
    case -3: return "InternalError";
    case -4: return "InvalidPacket";
    case -5: return "Unimplemented";
    case -6: return "InvalidState";
    case -7: return "AllocFail";
    default: return "Unknown";
  }
}

void append_hex_escape(std::string& out, char32_t c) { out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)); }

// The soft hyphen (0xad) and the zero-width and direction marks from 0x200b to 0x200f are refused
// too. They are invisible, and escaping them shows the difference between two names that look
// alike.
bool printable(char32_t c) {
  // Control characters, the C1 block, line and paragraph separators and the
  // byte-order mark are not shown as themselves.
  return !(c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 || c == 0xfeff || c == 0xad ||
           (c >= 0x200b && c <= 0x200f));
}

}  // namespace

// Walks the text one code point at a time and escapes what could end the quotes, break the line or
// go unseen. Each branch of the decoding must move i forward, or the loop would not end.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const auto lead = static_cast<unsigned char>(text[i]);
    // The sequence length as the lead byte claims it: 0xc3 gives 2, 0xe2 gives 3, 0xf0 gives 4. A
    // stray continuation byte such as 0x82 also counts as 2 and is then turned down by the
    // validity check.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    if (lead < 0x80) {
      c = lead;
      ++i;
    } else if (i + len <= text.size() && valid_utf8(text.substr(i, len))) {
      c = utf8::next(text, i);
    } else {
      // One invalid byte at a time shows as U+FFFD; the rest stays readable.
      c = 0xfffd;
      // Moves on by one byte, not by len, so that a valid character right after a broken one is
      // kept. A text cut off after 0xe2 0x82 ends in two replacement characters.
      ++i;
    }
    // The backslash is escaped along with the quote; otherwise a typed backslash and n would look
    // the same as a real line break.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(c))
          utf8::append(out, c);
        else
          append_hex_escape(out, c);
    }
  }
  return out + "\"";
}

std::string debug_text(const e2e::Event& event) { return std::visit(EventText{}, event.value); }

std::string debug_text(const proto::UserState& u) {
  return Rec("UserState")
      .field("session", num(u.session))
      .field("channel", num(u.channel))
      .field("display_name", q(u.display_name))
      .field("identity_key", bytes(u.identity_key))
      .field("role", num(u.role))
      .field("self_mute", boolean(u.self_mute))
      .field("self_deaf", boolean(u.self_deaf))
      .field("server_mute", boolean(u.server_mute))
      .field("waiting", boolean(u.waiting))
      .field("custom_roles", list(u.custom_roles, [](std::uint32_t r) { return num(r); }))
      .field("priority_until", num(u.priority_until))
      .field("bot", boolean(u.bot))
      .field("medals", list(u.medals, medal))
      .field("seat", num(u.seat))
      .done();
}

std::string debug_text(const link::LinkError& e) {
  using K = link::LinkError::Kind;
  switch (e.kind) {
    case K::ServerKeyChanged:
      return Rec("ServerKeyChanged").field("expected", q(e.expected)).field("actual", q(e.actual)).done();
    case K::Tls: return tuple("Tls", q(e.detail));
    case K::Connect: return tuple("Connect", q(e.detail));
    case K::Connection: return tuple("Connection", q(e.detail));
    case K::Protocol: return tuple("Protocol", q(e.detail));
    case K::Busy: return "Busy";
    case K::Io:
      // num() takes an unsigned value, hence the cast from the error code's int; a positive code
      // such as 2 prints unchanged.
      return tuple("Io", Rec("Os").field("code", num(static_cast<std::uint64_t>(e.io.value())))
                             .field("message", q(e.io.message()))
                             .done());
  }
  // Reached only when the kind is none of those listed; the text is then empty. With no default
  // case, compilers can warn when a new kind is not handled.
  return {};
}

std::string debug_text(const media::MediaError& e) {
  using K = media::MediaError::Kind;
  switch (e.kind) {
    case K::opus:
      // The code goes in by name through opus_code() and without quotes, next to the quoted name
      // of the call that failed.
      return tuple("Opus", Rec("Error").field("function", q(e.call)).field("code", opus_code(e.code)).done());
    case K::frame_size: return tuple("FrameSize", num(e.samples));
    case K::resampler: return Rec("Resampler").field("rate", num(e.rate)).field("reason", q(e.detail)).done();
  }
  return {};
}

// Kinds printed as a bare name leave out the detail, even if the error carries one.
std::string debug_text(const crypto::CryptoError& e) {
  using K = crypto::CryptoError::Kind;
  switch (e.kind) {
    case K::Mls: return tuple("Mls", q(e.detail));
    case K::Sframe: return tuple("Sframe", q(e.detail));
    case K::InvalidKey: return "InvalidKey";
    case K::Unexpected: return tuple("Unexpected", q(e.detail));
    case K::Decrypt: return "Decrypt";
    case K::SuiteUnavailable: return "SuiteUnavailable";
    case K::Credential: return tuple("Credential", q(e.detail));
    case K::Session: return tuple("Session", q(e.detail));
    case K::BadLength: return "BadLength";
    case K::ZeroShared: return "ZeroShared";
    case K::Internal: return "Internal";
  }
  return {};
}

void debug_event(std::uint32_t session, const e2e::Event& event) {
  // Checked before any formatting, so an event costs only this lookup while the variable is not
  // set.
  if (std::getenv("KORVAN_DEBUG") == nullptr) return;
  const std::string line = fmt::format("[{}] {}\n", session, debug_text(event));
  // The finished line goes out in a single call, so that output from other threads does not land
  // between its parts.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvan::cli
