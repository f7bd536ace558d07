/*
 * Turns client events into text for the terminal and typed lines into commands for the client.
 * Nothing here prints or sends: show_event returns a string, handle_line a text with an optional
 * command, and the caller does the rest. Both work on one ConsoleState, where events leave the
 * latest view, the talkers and the connection figures that /users and /stats later show. Events
 * must therefore be passed in even when they yield no text.
 */
#include "console.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "args.hpp"
#include "korvan/base/unicode.hpp"

namespace korvan::cli {

namespace {

using namespace client;

std::string_view trim(std::string_view s) { return trim_white_space(s); }

std::string phase_text(const ev::Phase& p) {
  // Without a default, a compiler that checks switches over enums can point out a step added
  // later.
  switch (p.step) {
    case Phase::resolving: return fmt::format("Looking up address {} ...\n", p.detail);
    case Phase::connecting: return fmt::format("Connecting to {} ...\n", p.detail);
    case Phase::logging_in: return "Logging in ...\n";
    case Phase::securing: return "Agreeing on channel keys ...\n";
  }
  return {};
}

std::string notice_text(const ev::Notice& n) {
  switch (n.kind) {
    case NoticeKind::connected: return fmt::format("{} connected ({})\n", n.name, n.channel);
    case NoticeKind::arrived: return fmt::format("{} joined this channel\n", n.name);
    case NoticeKind::moved: return fmt::format("{} moved to {}\n", n.name, n.channel);
    case NoticeKind::left: return fmt::format("{} left\n", n.name);
    case NoticeKind::server_error: return fmt::format("Server: {}\n", n.detail);
    case NoticeKind::not_sent: return fmt::format("Not sent: {}\n", n.detail);
    case NoticeKind::image_refused: return fmt::format("Image from {} not shown: {}\n", n.name, n.detail);
    case NoticeKind::role_changed: return fmt::format("Your role is now {}\n", n.detail);
    case NoticeKind::waiting: return fmt::format("{} is waiting to be admitted\n", n.name);
  }
  return {};
}

// The pointer leads into the given view and is void once that view is replaced. Null means the
// session is in no channel of it.
const UserView* find_user(const SessionView& view, std::uint32_t session) {
  for (const auto& c : view.channels)
    for (const auto& u : c.users)
      if (u.session == session) return &u;
  return nullptr;
}

// One overload for each kind of event, chosen by std::visit. An empty string means there is
// nothing to print; the other texts bring their own line end, except the trust question.
struct Shower {
  ConsoleState& state;

  std::string operator()(const ev::WebCert&) { return {}; }
  // An announcement may carry an update, a text or both, and gives a line for each part present.
  std::string operator()(const ev::Announcement& a) {
    std::string out;
    if (!a.update_version.empty()) out += fmt::format("*** Server updates to {} in {} s\n", a.update_version, a.seconds);
    if (!a.text.empty()) out += fmt::format("*** {}{}\n", a.from.empty() ? std::string() : a.from + ": ", a.text);
    return out;
  }
  std::string operator()(const ev::Invite& i) {
    std::string out = fmt::format("Invite for the app: {}\n", i.app_link);
    if (!i.link.empty()) out += fmt::format("Invite for a browser: {}\n", i.link);
    return out;
  }
  std::string operator()(const ev::Phase& p) { return phase_text(p); }
  std::string operator()(const ev::Trust& t) {
    // The warning about the unreadable file comes first, so that it is read before the question is
    // answered.
    return (t.damaged.empty() ? std::string() : damaged_pins_warning(t.damaged)) + trust_question(t.fingerprint);
  }
  std::string operator()(const ev::KeyChanged& k) {
    return fmt::format(
        "WARNING: the key of {} has changed!\n  known:   {}\n  now:     {}\nSomeone may be in between. If the server "
        "really was set up again, remove\nthe line for {} from known_servers.txt in the data folder.\n",
        k.address, k.expected, k.actual, k.address);
  }
  std::string operator()(const ev::LoggedIn& l) {
    return fmt::format("Logged in to \"{}\". Your identity: {}\n", l.server_name, l.identity);
  }
  std::string operator()(const ev::Waiting&) { return "Waiting for a moderator to let you in ...\n"; }
  std::string operator()(const ev::DirectLink&) { return {}; }
  std::string operator()(const SessionView& v) {
    std::string out;
    // Needs the old view, so it must run before the view is replaced. Only the change from
    // unsecured to secured is reported; a first view that is already secured says nothing.
    if (state.view && !state.view->secured && v.secured)
      out = fmt::format("Channel secured ({} {}).\n", v.members, v.members == 1 ? "member" : "members");
    state.view = v;
    return out + join_refusal(v);
  }
  // The session asks for no join that the rank may not make, so no refusal
  // from the server says why the person stays where they arrived.
  std::string join_refusal(const SessionView& v) {
    // Until the view shows a current channel and this session in it, the wish is kept and tried
    // again with the next view.
    if (!state.join_channel || !v.current || !find_user(v, v.session)) return {};
    // Taken out of the state before it is judged, so the message can appear only once however many
    // views follow.
    const auto wanted = std::exchange(state.join_channel, std::nullopt);
    // Nothing to say if the person is already where they wanted to be or has the right to switch.
    if (*wanted == *v.current ||
        std::find(v.my_rights.begin(), v.my_rights.end(), "switch_channel") != v.my_rights.end())
      return {};
    // Stands only if the current channel is not in the view's list.
    std::string here = "the Lobby";
    for (const auto& c : v.channels)
      if (c.id == *v.current) here = c.name;
    return fmt::format("Staying in {}: your role cannot switch channels\n", here);
  }
  // Names only those who were not in the previous list: after {4}, a list {4, 9} prints a line for
  // 9 alone. Someone who drops out and returns is named again.
  std::string operator()(const ev::Talking& t) {
    std::string out;
    if (state.view) {
      for (std::uint32_t s : t.sessions) {
        // The person's own voice is not announced.
        if (s == state.view->session) continue;
        if (std::find(state.talking.begin(), state.talking.end(), s) != state.talking.end()) continue;
        if (const UserView* u = find_user(*state.view, s)) out += fmt::format("  > {} is talking\n", u->name);
      }
    }
    // Stored even without a view, so that the next event is compared with this one. Whoever was
    // passed over for want of a name is not announced later while they stay in the list.
    state.talking = t.sessions;
    return out;
  }
  std::string operator()(const ev::Chat& c) { return fmt::format("[{}] {}\n", c.from, c.text); }
  std::string operator()(const ev::Private& p) {
    // Own messages come back as events too and show the person they went to, as in "[private ->
    // Name]".
    return fmt::format("[private {}] {}\n", p.me ? "-> " + p.peer_name : p.from, p.text);
  }
  std::string operator()(const ev::Image& i) {
    return fmt::format("[{}] (image {}x{}; only visible in the app)\n", i.from, i.width, i.height);
  }
  std::string operator()(const ev::Notice& n) { return notice_text(n); }
  std::string operator()(const ev::Level&) { return {}; }
  std::string operator()(const ev::Stats& s) {
    const std::string ping = s.rtt_ms ? fmt::format("{} ms", *s.rtt_ms) : std::string("-");
    // Kept for /stats instead of being printed, as a line per measurement would flood the
    // terminal. A round trip time not yet known shows as "-".
    state.stats = fmt::format("{}, loss {:.1f}%, jitter {} ms", ping, s.loss_pct, s.jitter_ms);
    return {};
  }
  std::string operator()(const ev::AudioError& a) {
    return fmt::format("{}: {}\n", a.device == AudioDevice::output ? "Speaker" : "Microphone", a.detail);
  }
  // Silent here; end_text words the reason for an ending.
  std::string operator()(const ev::Ended&) { return {}; }
};

}  // namespace

// Shower holds the state by reference, so the caller's record is updated while the text is made.
std::string show_event(const client::UiEvent& event, ConsoleState& state) { return std::visit(Shower{state}, event); }

namespace {

// The port of an "address:port" text, else the default one.
std::string_view port_of(std::string_view where) {
  // The last colon, so that "[::1]:5000" gives 5000. For "[::1]" the rest is "1]", which is not
  // all digits, and the default applies, as it does for "host:".
  const auto colon = where.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == where.size()) return "33700";
  const auto port = where.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return "33700";
  return port;
}

}  // namespace

// What detail means depends on the reason: the address for a timeout, an explanation for a
// refusal, the whole message for a failure. The text has no line end, unlike those of show_event.
std::string end_text(client::EndReason reason, std::string_view detail) {
  using client::EndReason;
  switch (reason) {
    case EndReason::disconnected: return "Disconnected";
    case EndReason::cancelled: return "Connecting cancelled";
    case EndReason::untrusted: return "Server not trusted";
    case EndReason::timeout:
      // With "host:4000" as detail the question names port 4000; a bare "host" names the default.
      return fmt::format("no answer from {}. Is the server running, and is UDP port {} open?", detail, port_of(detail));
    case EndReason::key_changed: return "connection refused: server key changed";
    case EndReason::password_wrong: return "Wrong password";
    case EndReason::rejected: return fmt::format("refused by the server: {}", detail);
    case EndReason::kicked: return detail.empty() ? std::string("Kicked by an admin") : fmt::format("Kicked by an admin: {}", detail);
    case EndReason::replaced: return "Connected again elsewhere with this identity";
    case EndReason::lost: return fmt::format("connection to the server lost {}", detail);
    case EndReason::failed: return std::string(detail);
  }
  return std::string(detail);
}

// An empty text means nothing to print, and no command means nothing to send; a blank line gives
// neither.
LineResult handle_line(std::string_view line, ConsoleState& state) {
  const std::string_view t = trim(line);
  if (t.empty()) return {};
  const auto blank = t.find(' ');
  const std::string_view word = t.substr(0, blank);
  const std::string_view arg = blank == std::string_view::npos ? std::string_view() : t.substr(blank + 1);
  if (word == "/q" || word == "/quit") return {{}, client::cmd::Disconnect{}};
  if (word == "/join") {
    // parse_u32 sets the rules: "/join 3" and "/join +3" both work, while "/join", "/join x" and a
    // number above 2^32-1 show the usage and send nothing.
    if (auto n = parse_u32(trim(arg))) return {{}, client::cmd::Join{*n, std::nullopt}};
    return {"Usage: /join <channel number>\n", std::nullopt};
  }
  if (word == "/mute") {
    // Built from the state before the switch: if muted, the text says "on" and the command carries
    // false. Flipping the state first would reverse both.
    LineResult r{fmt::format("Microphone {}\n", state.mute ? "on" : "off"), client::cmd::SetMute{!state.mute}};
    state.mute = !state.mute;
    return r;
  }
  if (word == "/deaf") {
    LineResult r{fmt::format("Sound {}\n", state.deaf ? "on" : "off"), client::cmd::SetDeaf{!state.deaf}};
    state.deaf = !state.deaf;
    return r;
  }
  if (word == "/users") {
    std::string out;
    // Before the first view there is no list, and the answer is empty.
    if (state.view)
      for (const auto& c : state.view->channels) {
        // Sub-channels stand under their parent, as `korvan-server channels` shows them.
        const std::string indent(2 * c.depth, ' ');
        // A channel of depth 1 stands 2 blanks in, its users 6.
        out += fmt::format("{}{} {}\n", indent, c.id, c.name);
        for (const auto& u : c.users) out += fmt::format("{}    {} ({})\n", indent, u.name, u.short_);
      }
    return {out, std::nullopt};
  }
  if (word == "/stats") return {fmt::format("Ping: {}\n", state.stats), std::nullopt};
  // Must follow all known commands. It catches every other word with a slash, so a mistyped
  // command is not sent to the channel as chat.
  if (word.starts_with('/')) return {"Commands: /join <nr>, /users, /mute, /deaf, /stats, /quit\n", std::nullopt};
  // The whole trimmed line is sent, not just its first word.
  return {{}, client::cmd::Chat{std::string(t), std::nullopt}};
}

std::string trust_question(std::string_view fingerprint) {
  // No line end, so the answer is typed on the same line.
  return fmt::format("Trust this server? Its fingerprint is {} [y/N] ", fingerprint);
}

std::string damaged_pins_warning(std::string_view file) {
  return fmt::format(
      "WARNING: {} cannot be read, so the keys of the servers you know cannot be checked.\nThis may not be the "
      "server you expect. Nothing is remembered until that file is repaired or removed.\n",
      file);
}

// Only "y" and "yes" count, in any case and with blanks around them. Everything else, an empty
// line included, is a no, as the capital N in the question promises.
bool trust_answer(std::string_view line) {
  std::string a(trim(line));
  for (char& c : a) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return a == "y" || a == "yes";
}

}  // namespace korvan::cli
