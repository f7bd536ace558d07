/*
 * Drives web::WebSession through scripted exchanges and reports a failed check as text rather than
 * through a test framework. ScriptServer answers the session's control bytes, settle() carries
 * them back and forth until there is no answer left, and the session's events are then taken as a
 * JSON array and inspected. Joined and TwoInGroup bring sessions past login and throw away the
 * events so far, so a case sees what it caused itself. Times are passed in as plain numbers, so
 * frames and ticks need no real waiting. transcript_events() and qr_texts() supply fixed material
 * for comparing builds.
 */
#pragma once
// The WebSession case table. Each case returns an empty text when it holds,
// else what went wrong; the native test binary and the WebAssembly runner
// run the same table.
#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "korvan/base/json.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/proto/control.hpp"
#include "korvan/web/session.hpp"
#include "script_server.hpp"

namespace korvan::webtest {

struct Case {
  // A bare pointer, so the text must outlive the table; the cases here use string literals.
  const char* name;
  std::function<std::string()> run;
};

// Returns from the enclosing function, so it fits only where a std::string is returned. Lambdas
// deduce that type, which is why the cases end in std::string() and not in "". The do/while makes
// it one statement, usable after an if or a for without braces.
#define WCHECK(cond)                                                                     \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::ostringstream o_;                                                             \
      o_ << __LINE__ << ": " #cond;                                                      \
      return o_.str();                                                                   \
    }                                                                                    \
  } while (0)
// Each operand is evaluated once and copied, so calls with side effects such as take_events() are
// fine. Both must be printable with <<; vectors have to go through WCHECK with == instead.
#define WCHECK_EQ(a, b)                                                                  \
  do {                                                                                   \
    const auto a_ = (a);                                                                 \
    const auto b_ = (b);                                                                 \
    if (!(a_ == b_)) {                                                                   \
      std::ostringstream o_;                                                             \
      o_ << __LINE__ << ": " #a " == " #b ": " << a_ << " vs " << b_;                    \
      return o_.str();                                                                   \
    }                                                                                    \
  } while (0)

// A different byte gives a different identity, and the same byte gives the same one again, which
// lets cases recreate a peer's key with public_of().
inline Bytes secret_of(std::uint8_t b) { return Bytes(32, b); }

// Creation is not checked before the dereference, so the inputs must be valid ones. Nothing is
// exchanged yet: the login runs when the caller settles the session with its server.
inline web::WebSession make_session(ScriptServer& server, std::optional<std::uint32_t> join = 2,
                                    std::uint8_t secret = 1) {
  web::SessionInputs in;
  in.identity_secret = secret_of(secret);
  in.server_key = server.key();
  in.name = "  Ann  ";
  in.join_channel = join;
  auto s = web::WebSession::create(std::move(in));
  return std::move(*s);
}

// The parsed array of events, and their "type"s.
inline std::vector<json::Value> events_of(const std::string& text) {
  // Text that does not parse as an array becomes an empty list, so an expected event is then
  // reported as missing instead of crashing the case.
  auto v = json::parse(text);
  if (!v || !v->is_array()) return {};
  return v->as_array();
}
inline std::vector<std::string> types_of(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (const auto* t = e.find("type"); t && t->is_string()) out.push_back(t->as_string());
  return out;
}
inline int count_type(const std::vector<json::Value>& events, std::string_view type) {
  int n = 0;
  for (const auto& t : types_of(events)) n += t == type;
  return n;
}
// The pointer leads into the vector passed in, so keep that in a named variable while using it.
// Null when no event has the type.
inline const json::Value* last_of(const std::vector<json::Value>& events, std::string_view type) {
  const json::Value* found = nullptr;
  for (const auto& e : events)
    if (const auto* t = e.find("type"); t && t->is_string() && t->as_string() == type) found = &e;
  return found;
}

// Each call starts again at phase zero, so frames made in a row are identical.
inline std::vector<float> tone(float amplitude) {
  std::vector<float> f(web::kFrame);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = amplitude * std::sin(static_cast<float>(i) * 0.2f);
  return f;
}
// With every sample equal, looking at the first output sample is enough to read the gain that was
// applied.
inline std::vector<float> flat(float v) { return std::vector<float>(web::kFrame, v); }

// A logged-in session in "General" with the audio record given.
struct Joined {
  ScriptServer server;
  std::optional<web::WebSession> s;
  // The other users must be set before settle(), because the server sends them in the channel tree
  // during login. The final take_events() drops the login's events.
  explicit Joined(std::string audio = R"({"noise_suppression":false})",
                  std::vector<proto::UserState> others = {}) {
    server.others = std::move(others);
    s.emplace(make_session(server));
    s->set_audio(audio);
    s->tick(1000);
    server.settle(*s);
    s->take_events();
  }
};

inline Bytes public_of(std::uint8_t secret) {
  Bytes s = secret_of(secret);
  // from_secret wants a writable span of exactly 32 bytes, hence the local copy.
  auto id = identity::Identity::from_secret(std::span<std::uint8_t, 32>(s.data(), 32));
  return Bytes(id.public_key().begin(), id.public_key().end());
}

// Someone in "General" with the identity of `secret`.
inline proto::UserState user(std::uint32_t session, std::uint8_t secret) {
  proto::UserState u;
  u.session = session;
  u.channel = 2;
  // The same name for everyone; users made here differ by session number and key only.
  u.display_name = "Ann";
  u.identity_key = public_of(secret);
  u.role = 1;
  return u;
}

// Ann (session 7) and Bo (session 8) in "General" and in its group, each
// behind a script server of its own with one key; Bo's group messages reach
// Ann through `to_ann`.
struct TwoInGroup {
  ScriptServer ann_server, bo_server;
  std::optional<web::WebSession> ann, bo;
  // Lives across calls of to_ann(), since got() returns the full history each time. Without it old
  // group messages would be delivered again.
  std::size_t relayed = 0;  // of Bo's messages already looked at

  TwoInGroup() {
    // Ann goes first and alone, so that she creates the group and uploads its info; Bo's server
    // needs that upload below.
    ann.emplace(make_session(ann_server, 2, 1));
    ann->tick(1000);
    ann_server.settle(*ann);
    // Identity and session number are set before Bo's session is made, because make_session()
    // takes the server's key and the login answer carries the number.
    bo_server.id = ann_server.id;
    bo_server.session = 8;
    bo_server.others = {user(7, 1)};
    // back() needs at least one upload, so this must come after Ann's settle. Handing Bo's server
    // the group makes him join it rather than create a second one.
    bo_server.share_group(ann_server.got<proto::GroupInfoUpload>().back());
    // Ann learns of Bo as a member of the channel before any of his group messages reach her.
    ann_server.send(user(8, 2));
    ann->receive(ann_server.pending());
    bo.emplace(make_session(bo_server, 2, 2));
    bo->tick(1000);
    bo_server.settle(*bo);
    to_ann();
    ann->take_events();
    bo->take_events();
  }

  void to_ann() {
    // Bo's unsent bytes have to reach his server first, or there would be nothing new to relay.
    // Only this direction is carried: what Ann sends stays with her own server.
    bo_server.settle(*bo);
    const auto mls = bo_server.got<proto::Mls>();
    for (; relayed < mls.size(); ++relayed) ann_server.send(mls[relayed]);
    ann->receive(ann_server.pending());
    ann_server.settle(*ann);
  }
};

// A 3 x 2 PNG.
inline constexpr const char* kSmallPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGP4z8AAQQxwFgBB0gX7h/C5SAAAAABJRU5ErkJggg==";

// The events of a fixed exchange: fixed identities, times and server
// answers, so the text is the same wherever the code runs.
inline std::string transcript_events() {
  ScriptServer server;
  // A fixed key in place of the generated one, since a new server identity on each run would make
  // the exchange differ.
  Bytes server_secret(32, 2);
  server.id = identity::Identity::from_secret(std::span<std::uint8_t, 32>(server_secret.data(), 32));
  server.echo_uploads = false;
  proto::UserState other;
  other.session = 9;
  other.channel = 2;
  // Non-ASCII bytes and quotation marks, so the comparison also covers how names are escaped in
  // the event text.
  other.display_name = "Bo \xC3\xA9 \"quoted\"";
  other.role = 2;
  server.others = {other};
  auto s = make_session(server, 2, 3);
  // The pieces are appended as they come, so the result is several JSON arrays in a row: text to
  // compare, not one document to parse.
  std::string all = s.take_events();
  s.set_audio(R"({"mode":"always","noise_suppression":false,"threshold_db":-40.5})");
  s.tick(1700000000000);
  server.settle(s);
  all += s.take_events();
  // Not followed by settle(), so the Ping stays unanswered and no Pong adds to the events.
  s.ping();
  all += s.take_events();
  // Three frames are just enough for one level event, which comes on every third frame.
  for (int i = 0; i < 3; ++i) s.mic(flat(0.25f));
  all += s.take_events();
  (void)s.command(R"({"cmd":"set_volume","fingerprint":"x","volume":0.75})");
  all += s.take_events();
  return all;
}

// Texts whose QR codes both builds must draw alike: each mode, a level
// raised, a large version, UTF-8, and one too long for any version.
inline std::vector<std::string> qr_texts() {
  return {"hello", "0123456789012345678901234567890123", "HTTPS://EXAMPLE.COM/",
          "https://korvan.example/join#a=192.168.1.20:40000&k=AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcdefg",
          "caf\xC3\xA9 \xE2\x82\xAC", std::string(700, 'x'), std::string(2332, 'a')};
}

// The cases capture nothing and build their own servers and sessions, so they can run in any
// order, alone or repeatedly.
inline std::vector<Case> web_cases() {
  std::vector<Case> cases;

  cases.push_back({"creation errors", [] {
    ScriptServer server;
    web::SessionInputs in;
    // One byte short, beside a valid server key, so the error can only be about the identity.
    in.identity_secret = Bytes(31, 1);
    in.server_key = server.key();
    auto a = web::WebSession::create(std::move(in));
    WCHECK(!a);
    WCHECK_EQ(a.error().text(), std::string("identity must be 32 bytes"));
    // y = 2 is no point of the curve.
    Bytes off(32, 0);
    off[0] = 2;
    WCHECK(!identity::parse_public_key(off));
    // The struct was moved from above, so the secret is filled in again before the second attempt.
    in.identity_secret = secret_of(1);
    in.server_key = off;
    auto b = web::WebSession::create(std::move(in));
    WCHECK(!b);
    WCHECK_EQ(b.error().text(), std::string("invalid server key"));
    return std::string();
  }});

  cases.push_back({"the caller's copy of the secret is wiped whether or not the session is made", [] {
    ScriptServer server;
    Bytes off(32, 0);
    off[0] = 2;
    struct Try {
      std::size_t secret_size;
      Bytes key;
      bool made;
    };
    // One success and one failure for each input that can be wrong: a bad key with a good secret,
    // and a bad secret with a good key.
    for (const Try& t : {Try{32, server.key(), true}, Try{32, off, false}, Try{31, server.key(), false}}) {
      web::SessionInputs in;
      in.identity_secret = Bytes(t.secret_size, 7);
      in.server_key = t.key;
      in.name = "Ann";
      auto s = web::WebSession::create(std::move(in));
      WCHECK_EQ(static_cast<bool>(s), t.made);
      // Reading the moved-from struct is the point: the caller's buffer must still have its size
      // and hold only zeros. A create() that merely moved the vector away would leave it empty and
      // fail here.
      WCHECK(in.identity_secret == Bytes(t.secret_size, 0));
    }
    return std::string();
  }});

  cases.push_back({"control bytes one at a time give the same events", [] {
    ScriptServer server;
    auto whole = make_session(server);
    Bytes transcript;
    server.settle(whole, &transcript);
    const std::string all = whole.take_events();
    // Taking the events empties the queue, so a second call gives an empty array.
    WCHECK_EQ(whole.take_events(), std::string("[]"));

    // The same server answers, fed byte by byte to a second session of the same identity.
    ScriptServer replay;
    // Server key and client identity match the first run, so any difference in the events comes
    // from how the bytes were cut up.
    replay.id = server.id;
    auto bytewise = make_session(replay);
    std::string pieces;
    for (int i = 0; i < 64; ++i) {
      Bytes answer = replay.take(bytewise.transmit());
      if (answer.empty()) break;
      for (auto b : answer) bytewise.receive(ByteSpan(&b, 1));
    }
    const std::string parts = bytewise.take_events();
    // Compared from coarse to fine (count, types, full text), so the first failing line tells how
    // far the two runs are apart.
    WCHECK_EQ(types_of(events_of(parts)).size(), types_of(events_of(all)).size());
    WCHECK(types_of(events_of(parts)) == types_of(events_of(all)));
    WCHECK_EQ(parts, all);
    WCHECK(count_type(events_of(all), "logged_in") == 1);
    return std::string();
  }});

  cases.push_back({"a bad frame ends the session once", [] {
    for (int kind = 0; kind < 2; ++kind) {
      ScriptServer server;
      auto s = make_session(server);
      server.settle(s);
      s.take_events();
      Bytes bad;
      if (kind == 0) {
        bad = {0x80, 0x01, 0x40, 0x00};  // a stated length of 81920
      } else {
        bad = {0x03, 0xFF, 0xFF, 0xFF};
      }
      s.receive(bad);
      auto ev = events_of(s.take_events());
      WCHECK_EQ(count_type(ev, "ended"), 1);
      const auto* e = last_of(ev, "ended");
      WCHECK(e && e->find("reason") && e->find("reason")->as_string() == "failed");
      WCHECK(e->find("error") && e->find("error")->as_bool());
      // 0x14000 is 81920. Only the four bytes have arrived, so the session must refuse on the
      // stated length without waiting for a body. For the other kind only the failure is checked,
      // not its wording.
      if (kind == 0) WCHECK_EQ(e->find("detail")->as_string(), std::string("message of 81920 bytes is larger than allowed"));
      WCHECK(s.ended());
      auto more = server.pending();
      // Once ended, the session must ignore input, time and pings alike: no second ended event, no
      // other event and no bytes to send.
      s.receive(Bytes{0x00, 0x01, 0x02});
      s.receive(more);
      s.tick(5000);
      s.ping();
      WCHECK_EQ(s.take_events(), std::string("[]"));
      WCHECK(s.transmit().empty());
    }
    return std::string();
  }});

  cases.push_back({"voice activation holds for 15 frames, then ends the talk", [] {
    Joined j(R"({"mode":"voice","noise_suppression":false})");
    auto& s = *j.s;
    WCHECK_EQ(s.mic(tone(0.5f)).size(), web::kFrame);
    // Empties the queue left by the loud frame, so that whatever turns up later was caused by the
    // silence.
    while (!s.take_datagram().empty()) {
    }
    // The gate stays open for these 15 silent frames: mic() still returns each one for encoding,
    // and no end is queued yet.
    for (int i = 0; i < 15; ++i) {
      WCHECK_EQ(s.mic(flat(0)).size(), web::kFrame);
      WCHECK(s.take_datagram().empty());
    }
    // The 16th silent frame closes the gate. It returns nothing and queues a single end-of-talk
    // datagram; the 17th must not queue another.
    WCHECK(s.mic(flat(0)).empty());
    Bytes end_of_talk = s.take_datagram();
    WCHECK(!end_of_talk.empty());
    WCHECK(s.take_datagram().empty());
    WCHECK(s.mic(flat(0)).empty());
    WCHECK(s.take_datagram().empty());
    return std::string();
  }});

  cases.push_back({"input gain clamps", [] {
    Joined j(R"({"mode":"always","noise_suppression":false,"input_gain":2})");
    auto out = j.s->mic(flat(0.7f));
    WCHECK_EQ(out.size(), web::kFrame);
    // 0.7 times the gain of 2 is 1.4, which must come out as exactly 1.0.
    WCHECK_EQ(out[0], 1.0f);
    return std::string();
  }});

  cases.push_back({"limiter and priority speaker", [] {
    proto::UserState boss;
    boss.session = 8;
    boss.channel = 2;
    boss.display_name = "Boss";
    // Far beyond the times this case uses, so the priority does not run out; 0 below means the
    // other speaker has none.
    boss.priority_until = 4000000000u;
    boss.role = 1;
    proto::UserState other = boss;
    other.session = 9;
    other.display_name = "Other";
    other.priority_until = 0;
    Joined j(R"({"mode":"push_to_talk","noise_suppression":false})", {boss, other});
    auto& s = *j.s;
    // One speaker: 0.8 passes, 1.0 bends to about 0.952.
    s.push_pcm(9, 0, flat(0.8f), false, 1000);
    auto a = s.playout();
    WCHECK_EQ(a.size(), web::kFrame);
    WCHECK(std::fabs(a[0] - 0.8f) < 1e-6f);
    s.push_pcm(9, 1, flat(1.0f), false, 1000);
    auto b = s.playout();
    WCHECK(std::fabs(b[0] - 0.952f) < 0.001f);
    // While my frame is sent, the others drop to 0.3 beside a priority speaker.
    std::uint16_t seq8 = 1, seq9 = 2;
    // The counters carry on from the numbers in use: speaker 9 has already sent 0 and 1, speaker 8
    // sends 0 just below. A reused or skipped number would bring in the gap handling.
    auto both = [&] {
      s.push_pcm(8, seq8++, flat(0.1f), false, 1000);
      s.push_pcm(9, seq9++, flat(0.5f), false, 1000);
      return s.playout();
    };
    s.push_pcm(8, 0, flat(0.1f), false, 1000);
    s.playout();  // the new speaker's first frame
    WCHECK(s.command(R"({"cmd":"push_to_talk","down":true})"));
    // Holding the key is not enough; ducking starts with a frame that is really sent, so mic() has
    // to run before the mix is checked.
    WCHECK_EQ(s.mic(flat(0.01f)).size(), web::kFrame);
    auto ducked = both();
    // The priority speaker keeps 0.1 and the other falls to 0.3 * 0.5 = 0.15, which makes 0.25.
    // Both this and the plain sum of 0.6 lie below 0.8, where the limiter leaves samples alone.
    WCHECK(std::fabs(ducked[0] - (0.1f + 0.3f * 0.5f)) < 1e-5f);
    WCHECK(s.command(R"({"cmd":"push_to_talk","down":false})"));
    // The empty result shows that sending has stopped, which is what lifts the ducking for the
    // next mix.
    WCHECK(s.mic(flat(0.01f)).empty());
    auto plain = both();
    WCHECK(std::fabs(plain[0] - 0.6f) < 1e-5f);
    return std::string();
  }});

  cases.push_back({"a missing frame plays the last one once at half gain, then nothing", [] {
    proto::UserState other;
    other.session = 9;
    other.channel = 2;
    other.display_name = "Other";
    other.role = 1;
    Joined j(R"({"noise_suppression":false})", {other});
    auto& s = *j.s;
    s.push_pcm(9, 0, flat(0.4f), false, 1000);
    s.push_pcm(9, 2, flat(0.6f), false, 1000);
    // 1 is missing while 2 waits, then the buffer runs dry.
    struct Step {
      const char* what;
      float level;  // 0: nothing to play
    } steps[] = {
        {"packet 0", 0.4f}, {"gap before 2", 0.2f}, {"packet 2", 0.6f},
        {"dry", 0.3f},      {"still dry", 0.0f},    {"dry again", 0.0f},
    };
    // Frame 1 is covered by 0.4 at half gain, 0.2. Frame 2 then plays at 0.6, and the dry buffer
    // repeats it once at 0.3. After that playout() must return an empty vector, not a frame of
    // zeros.
    for (const auto& step : steps) {
      auto out = s.playout();
      const bool ok = step.level == 0.0f ? out.empty()
                                         : out.size() == web::kFrame && std::fabs(out[0] - step.level) < 1e-6f;
      if (!ok) return std::string("playout at ") + step.what;
    }
    // The next talk starts clean: its first frame is played as it came.
    s.push_pcm(9, 3, flat(0.5f), false, 1000);
    auto next = s.playout();
    WCHECK(next.size() == web::kFrame && std::fabs(next[0] - 0.5f) < 1e-6f);
    return std::string();
  }});

  cases.push_back({"frames stamped on arrival keep a clean call one frame deep, talk after talk", [] {
    Joined j(R"({"noise_suppression":false})", {user(9, 3)});
    auto& s = *j.s;
    // Every 20 ms a frame arrives and one is played, while the page ticks
    // every 50 ms; a pause of a second lets the buffer go idle between talks.
    std::uint64_t now = 1000, next_tick = 1050;
    std::uint16_t seq = 0;
    auto frame = [&](bool talking) {
      now += 20;
      // Ticks due by now are delivered before the frame. At 1060 the last tick was 1050, at 1080
      // still 1050, at 1100 it is 1100: stamps taken from ticks would be 0 or 50 ms apart although
      // frames come every 20 ms. Hence push_pcm() gets now itself.
      for (; next_tick <= now; next_tick += 50) s.tick(next_tick);
      if (talking) s.push_pcm(9, seq++, flat(0.1f), false, now);
      return s.playout();
    };
    for (int talk = 0; talk < 3; ++talk) {
      // The first frame of each talk must play in the same step it arrives in, so no delay may
      // build up from the pauses before it.
      auto first = frame(true);
      if (first.size() != web::kFrame) return "talk " + std::to_string(talk) + " waits before its first frame";
      for (int i = 0; i < 49; ++i) WCHECK_EQ(frame(true).size(), web::kFrame);
      // One second of playout without input. The sequence number stands still meanwhile, so the
      // next talk does not look like a loss of 50 frames.
      for (int i = 0; i < 50; ++i) frame(false);
    }
    // The stats event is read after the server's answer to a ping, so the exchange must be settled
    // first.
    s.ping();
    j.server.settle(s);
    const auto events = events_of(s.take_events());
    const auto* stats = last_of(events, "stats");
    WCHECK(stats && stats->find("jitter_ms"));
    WCHECK_EQ(stats->find("jitter_ms")->as_u64(), 0u);
    return std::string();
  }});

  cases.push_back({"level on every third frame", [] {
    Joined j(R"({"mode":"always","noise_suppression":false})");
    auto& s = *j.s;
    std::vector<int> levels;
    for (int i = 1; i <= 9; ++i) {
      s.mic(flat(0));
      levels.push_back(count_type(events_of(s.take_events()), "level"));
    }
    // The extra parentheses keep the commas of the list from splitting the macro's argument.
    WCHECK((levels == std::vector<int>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
    return std::string();
  }});

  cases.push_back({"bandwidth saver", [] {
    for (const char* mode : {"auto", "off"}) {
      Joined j(std::string(R"({"noise_suppression":false,"saver":")") + mode + "\"}");
      auto& s = *j.s;
      std::uint16_t seq = 0;
      std::uint64_t now = 2000;
      // A period with 5 % loss: 19 frames played, one sequence number skipped.
      auto period = [&](bool lossy) {
        for (int i = 0; i < 20; ++i) {
          // The sequence number moves on even when the frame is left out, which is how the session
          // can notice the loss: 1 of 20 is 5 %.
          if (!(lossy && i == 10)) s.push_pcm(9, seq, flat(0.1f), false, now);
          ++seq;
          now += 20;
          s.tick(now);
          s.playout();
        }
        s.ping();
        j.server.settle(s);
        const auto events = events_of(s.take_events());
        const auto* st = last_of(events, "stats");
        return st && st->find("saver") && st->find("saver")->as_bool();
      };
      // A clean period first, so that the measured ones start from a running stream.
      period(false);
      const bool first = period(true);
      const bool second = period(true);
      if (std::string(mode) == "off") {
        WCHECK(!first && !second);
        // With the saver off, five lossy periods in all must not turn it on.
        for (int i = 0; i < 3; ++i) WCHECK(!period(true));
        continue;
      }
      // In auto mode one bad period is not enough; the second in a row switches the saver on.
      WCHECK(!first);
      WCHECK(second);
      // It then stays on through 14 clean periods and goes off with the 15th, so a short recovery
      // does not make it flap.
      for (int i = 0; i < 14; ++i) WCHECK(period(false));
      WCHECK(!period(false));
    }
    return std::string();
  }});

  cases.push_back({"an end of talk waits for the page: frames decoded after it still play, and then playout stops", [] {
    TwoInGroup two;
    auto& bo = *two.bo;
    auto& ann = *two.ann;
    // Bo's datagrams as the server hands them on, with his session written in.
    auto relayed = [&] {
      Bytes d = bo.take_datagram();
      // An empty result means that nothing was queued; it is passed on untouched rather than
      // written past its end.
      if (d.size() >= 8) d[5] = 8;
      return d;
    };
    bo.set_audio(R"({"mode":"always","noise_suppression":false})");
    std::vector<Bytes> voice;
    for (int i = 0; i < 3; ++i) {
      WCHECK_EQ(bo.mic(flat(0.1f)).size(), web::kFrame);
      // Stands in for the page's encoder: mic() returns the samples, and the encoded packet is
      // handed back. The second byte numbers the packets, so their order can be checked after
      // opening.
      bo.voice_packet(Bytes{0xf8, static_cast<std::uint8_t>(i)});
      voice.push_back(relayed());
    }
    // Changing to push-to-talk with no key down ends the talk, but the end datagram is queued only
    // when the next mic() call finds nothing to send.
    bo.set_audio(R"({"mode":"push_to_talk","noise_suppression":false})");
    WCHECK(bo.mic(flat(0.1f)).empty());
    const Bytes end = relayed();
    WCHECK(bo.take_datagram().empty());

    std::vector<Bytes> opened;
    for (const auto& d : voice) opened.push_back(ann.receive_datagram(d));
    for (int i = 0; i < 3; ++i) {
      // 7 header bytes and the 2 payload bytes make 9. Byte 3 holds the sender's session, bytes 4
      // and 5 the sequence number with the high byte first, and byte 8 is the packet's own number
      // from above.
      WCHECK_EQ(opened[i].size(), 9u);
      WCHECK_EQ(opened[i][3], 8);
      WCHECK_EQ(opened[i][8], i);
    }
    ann.push_pcm(8, static_cast<std::uint16_t>((opened[0][4] << 8) | opened[0][5]), flat(0.1f), false, 1000);
    WCHECK_EQ(ann.playout().size(), web::kFrame);
    // The end comes in while the talk's last two frames are still in the
    // page's decoder: it is handed back, header alone, and stops nothing.
    const Bytes header = ann.receive_datagram(end);
    // No payload follows the 7 header bytes, so the page can tell an end of talk from voice by its
    // length, and by its first four bytes whose it is.
    WCHECK_EQ(header.size(), 7u);
    WCHECK(std::equal(header.begin(), header.begin() + 4, opened[0].begin()));
    for (int i = 1; i < 3; ++i) {
      ann.push_pcm(8, static_cast<std::uint16_t>((opened[i][4] << 8) | opened[i][5]), flat(0.1f), false, 1020 + 20 * i);
      WCHECK_EQ(ann.playout().size(), web::kFrame);
    }
    // Called once the last decoded frame has been played. Without it the dry buffer would repeat
    // that frame at half gain, as in the case of the missing frame.
    ann.end_talk(8);
    WCHECK(ann.playout().empty());
    return std::string();
  }});

  cases.push_back({"an announced blob opens only at its stated size, and never above the largest", [] {
    TwoInGroup two;
    Bytes random(48);
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i + 1);
    const Bytes sent = two.bo->send_image(kSmallPng, random, std::nullopt);
    WCHECK(!sent.empty());
    // The announcement travels as a group message and must reach Ann before any blob does. By
    // itself it shows nothing, as the empty event list confirms.
    two.to_ann();
    auto& s = *two.ann;
    WCHECK_EQ(s.take_events(), std::string("[]"));
    WCHECK(!s.ended());
    // The stream as sent is a header and the sealed picture: the same id
    // and sealed bytes under other stated sizes.
    auto head = sent;
    // Decoding removes the header frame from head, so what is left there has the length of the
    // sealed picture.
    auto env = control::decode_frame(head);
    WCHECK(env && env->get<proto::BlobHeader>());
    const Bytes sealed(sent.end() - static_cast<std::ptrdiff_t>(head.size()), sent.end());
    auto stream = [&](std::uint32_t stated, std::size_t body) {
      proto::BlobHeader h = *env->get<proto::BlobHeader>();
      h.size = stated;
      Bytes out = *control::encode_frame(proto::Envelope::of(h));
      Bytes b = sealed;
      // Cuts the body or pads it with zeros independently of the stated size, so the two can be
      // made to disagree.
      b.resize(body, 0);
      out.insert(out.end(), b.begin(), b.end());
      return out;
    };
    const auto n = static_cast<std::uint32_t>(sealed.size());
    struct Try {
      const char* what;
      Bytes bytes;
    };
    // Refused before the announcement is looked up, so it stays for the real one.
    for (const Try& t : {Try{"the body one short of its stated size", stream(n + 1, n)},
                         Try{"the body one beyond its stated size", stream(n - 1, n)},
                         Try{"one above the largest", stream(web::kMaxBlob + 1, web::kMaxBlob + 1)}}) {
      // In the first two tries the body and the stated size disagree by one. In the third they
      // agree, so only the limit on the size can refuse it.
      s.receive_blob(t.bytes);
      if (s.take_events() != "[]") return std::string("shown: ") + t.what;
    }
    // The honest stream still opens after three refusals, which shows that they did not use up the
    // announcement.
    s.receive_blob(stream(n, n));
    const auto events = events_of(s.take_events());
    WCHECK_EQ(count_type(events, "image"), 1);
    const auto* image = last_of(events, "image");
    WCHECK_EQ(image->find("mime")->as_string(), std::string("image/png"));
    WCHECK_EQ(image->find("width")->as_u64(), 3u);
    WCHECK_EQ(image->find("height")->as_u64(), 2u);
    // Without an announcement nothing is shown whatever the size.
    proto::BlobHeader other{2, Bytes(16, 5), n};
    // The sealed bytes and their size are the real ones; it is the unknown id that keeps this from
    // being shown.
    Bytes unannounced = *control::encode_frame(proto::Envelope::of(other));
    unannounced.insert(unannounced.end(), sealed.begin(), sealed.end());
    s.receive_blob(unannounced);
    WCHECK_EQ(s.take_events(), std::string("[]"));
    WCHECK(!s.ended());
    return std::string();
  }});

  cases.push_back({"verify_web_cert", [] {
    auto server = identity::Identity::generate();
    Bytes key(server.public_key().begin(), server.public_key().end());
    Bytes hash(32, 0x42);
    const std::uint64_t not_after = 1900000000;
    auto sign = [&](std::string_view label) {
      Bytes m = hash;
      // The signed message is the 32-byte hash followed by the expiry time as 8 bytes, highest
      // first: 40 bytes in all. The verifier has to build the same layout.
      for (int sh = 56; sh >= 0; sh -= 8) m.push_back(static_cast<std::uint8_t>(not_after >> sh));
      auto sig = identity::sign_labelled(server, label, m);
      return Bytes(sig.begin(), sig.end());
    };
    const Bytes good = sign(identity::label::webcert);
    WCHECK(web::verify_web_cert(key, hash, not_after, good, not_after - 1));
    // The last argument is the current time and the limit is exclusive: one second before the
    // expiry passes, the expiry itself does not.
    WCHECK(!web::verify_web_cert(key, hash, not_after, good, not_after));
    WCHECK(!web::verify_web_cert(key, Bytes(31, 0x42), not_after, good, not_after - 1));
    // The same bytes signed by the same key under another label must fail, so a signature made for
    // one purpose cannot serve for another.
    WCHECK(!web::verify_web_cert(key, hash, not_after, sign(identity::label::lan), not_after - 1));
    return std::string();
  }});

  cases.push_back({"login refusals and the join after login", [] {
    // 514 must reach the page as password_wrong, while 513 is reported as a plain rejection.
    for (std::uint32_t code : {514u, 513u}) {
      ScriptServer server;
      server.refuse = proto::Error{code, "no"};
      auto s = make_session(server);
      server.settle(s);
      auto ev = events_of(s.take_events());
      const auto* e = last_of(ev, "ended");
      WCHECK(e);
      WCHECK_EQ(e->find("reason")->as_string(), std::string(code == 514 ? "password_wrong" : "rejected"));
      WCHECK(e->find("error")->as_bool());
      WCHECK(s.ended());
    }
    ScriptServer server;
    auto s = make_session(server, 2);
    server.settle(s);
    auto types = types_of(events_of(s.take_events()));
    WCHECK_EQ(server.got<proto::Join>().size(), std::size_t{1});
    WCHECK_EQ(server.got<proto::Join>()[0].channel, 2u);
    // Holds the index plus one, so 0 is left to mean that no login event was seen.
    std::size_t logged = 0;
    for (std::size_t i = 0; i < types.size(); ++i)
      if (types[i] == "logged_in") logged = i + 1;
    WCHECK(logged > 0);
    // Much later time and another exchange must not send the join a second time.
    s.tick(60000);
    server.settle(s);
    WCHECK_EQ(server.got<proto::Join>().size(), std::size_t{1});
    // A server without the channel refuses the join with a notice; the session goes on.
    ScriptServer bare;
    bare.channels = {channel(1, 0, "Lobby")};
    auto t = make_session(bare, 2);
    bare.settle(t);
    auto ev = events_of(t.take_events());
    WCHECK_EQ(count_type(ev, "notice"), 1);
    WCHECK(!t.ended());
    return std::string();
  }});

  cases.push_back({"the login's direct link reaches the page as one direct_link event", [] {
    for (const std::string link : {"", "https://example.test/#a=127.0.0.1%3A9&k=x"}) {
      ScriptServer server;
      server.direct_link = link;
      auto s = make_session(server, 2);
      server.settle(s);
      auto ev = events_of(s.take_events());
      // An empty link must give no event at all, rather than an event with an empty text.
      WCHECK_EQ(count_type(ev, "direct_link"), link.empty() ? 0 : 1);
      if (!link.empty()) WCHECK_EQ(last_of(ev, "direct_link")->find("link")->as_string(), link);
      WCHECK(!s.ended());
    }
    return std::string();
  }});

  cases.push_back({"identity files and fingerprints", [] {
    Bytes salt(16, 3);
    auto file = web::export_identity(secret_of(4), "correct horse", salt);
    if (!file) return "export: " + file.error().text();
    // The file has a fixed size for the 32-byte secret, so a change in its layout shows up here.
    WCHECK_EQ(file->size(), std::size_t{86});
    auto back = web::import_identity(*file, "correct horse");
    WCHECK(back && *back == secret_of(4));
    auto wrong = web::import_identity(*file, "wrong horse");
    // A wrong password and a damaged file give the same text, since they are not told apart.
    WCHECK(!wrong && wrong.error().text() == "wrong password or file changed");
    // The salt comes from the caller and must be 16 bytes; one byte fewer is refused instead of
    // padded.
    WCHECK(!web::export_identity(secret_of(4), "correct horse", Bytes(15, 3)));
    auto id = identity::Identity::from_secret(std::span<std::uint8_t, 32>(Bytes(secret_of(4)).data(), 32));
    auto fp = web::identity_fingerprint(secret_of(4));
    WCHECK(fp);
    Bytes pub(id.public_key().begin(), id.public_key().end());
    // The text shown for an identity is the long fingerprint, a space and the short one, both
    // taken from the public key.
    WCHECK_EQ(*fp, *web::fingerprint_of(pub) + " " + *web::short_fingerprint_of(pub));
    return std::string();
  }});

  cases.push_back({"qr codes", [] {
    auto code = json::parse(web::qr("hello"));
    WCHECK(code && code->is_object());
    const auto* size = code->find("size");
    const auto* rows = code->find("rows");
    // The smallest QR version is 21 modules wide, and "hello" fits into it. Each row is a string
    // with one character per module.
    WCHECK(size && size->is_number() && size->as_u64() == 21);
    WCHECK(rows && rows->is_array() && rows->as_array().size() == 21);
    for (const auto& r : rows->as_array()) WCHECK(r.is_string() && r.as_string().size() == 21);
    WCHECK_EQ(web::qr("hello"), web::qr("hello"));
    // One byte more than the largest version holds at level M (2331), so there is no code, and the
    // text is "null" rather than an error.
    WCHECK_EQ(web::qr(std::string(2332, 'a')), std::string("null"));
    return std::string();
  }});

  cases.push_back({"fresh randomness per session", [] {
    // The same inputs and the same server answers: the login proof and the MLS keys still differ.
    ScriptServer server;
    auto a = make_session(server);
    auto b = make_session(server);
    Bytes out_a = a.transmit(), out_b = b.transmit();
    for (int i = 0; i < 4; ++i) {
      a.receive(server.take(out_a));
      b.receive(server.take(out_b));
      Bytes na = a.transmit(), nb = b.transmit();
      // The opening messages are not compared; the first difference in a later reply is enough to
      // pass. Four rounds of equal bytes mean that the randomness is missing.
      if (na != nb) return std::string();
      out_a = std::move(na);
      out_b = std::move(nb);
    }
    return std::string("both sessions sent the same bytes");
  }});

  return cases;
}

}  // namespace korvan::webtest
