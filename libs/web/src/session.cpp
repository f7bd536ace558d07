/*
 * Runs one chat and voice session for a page that does the network, the codec and the audio
 * devices itself, so bytes, samples and time are passed in and out by calls. Control bytes enter
 * through receive and are dispatched to the end-to-end session; State::settle then turns the
 * results into UI events and outgoing bytes, which take_events and transmit hand over. Outgoing
 * voice goes through mic, the page's encoder, voice_packet and take_datagram. Incoming voice goes
 * through receive_datagram, the page's decoder, push_pcm and playout. Methods that change the
 * session end with settle, or its output would wait for a later call.
 */
#include "korvan/web/session.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>

#include "korvan/base/encoding.hpp"
#include "korvan/base/json.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/bridge/events.hpp"
#include "korvan/bridge/read.hpp"
#include "korvan/client/session_end.hpp"
#include "korvan/client/session_parts.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/image/image.hpp"
#include "korvan/media/link_quality.hpp"
#include "korvan/media/voice_policy.hpp"
#include "korvan/proto/control.hpp"
#include "korvan/proto/rights.hpp"

namespace korvan::web {

namespace {

using client::End;
using client::EndReason;
namespace ev = client::ev;

// Bounds the images that were announced but whose bytes have not arrived. At the limit a new
// announcement is not stored, and its blob is later ignored.
constexpr std::size_t kMaxWaitingImages = 256;
// When the page does not collect datagrams fast enough, the queue keeps the older ones and new
// ones are dropped.
constexpr std::size_t kMaxQueuedDatagrams = 256;

// These defaults also serve as the fallback in set_audio for a setting that is missing or has the
// wrong type.
struct WebAudio {
  media::TalkMode mode = media::TalkMode::Voice;
  float threshold_db = -45.0f;
  bool noise_suppression = true;
  float input_gain = 1.0f;
  float output_volume = 1.0f;
  media::SaverMode saver = media::SaverMode::Auto;
};

// Decoded PCM rides in the jitter buffer as the bytes of its floats.
Bytes pcm_bytes(std::span<const float> samples) {
  // Short input is padded with silence and long input is cut, so an entry in the buffer holds
  // exactly kFrame samples.
  std::vector<float> f(kFrame, 0.0f);
  std::copy_n(samples.begin(), std::min(samples.size(), kFrame), f.begin());
  Bytes b(kFrame * sizeof(float));
  std::memcpy(b.data(), f.data(), b.size());
  return b;
}
std::vector<float> pcm_of(const Bytes& b) {
  std::vector<float> f(kFrame, 0.0f);
  std::memcpy(f.data(), b.data(), std::min(b.size(), kFrame * sizeof(float)));
  return f;
}

// The page decodes with the browser's Opus and hands back PCM, which has no
// concealment on demand: the last frame once at half gain, then silence.
class PcmFrames final : public media::FrameDecoder {
 public:
  // A lost frame after a packet with a sample of 0.8 plays as 0.4 once; further losses give
  // nullopt until the next packet clears concealed_. Fec is handled like a loss because the
  // buffered bytes are PCM and carry no recovery data.
  std::optional<std::vector<float>> decode(const media::Playout& p) override {
    switch (p.kind) {
      case media::Playout::Kind::Packet:
        last_ = pcm_of(p.bytes);
        concealed_ = false;
        return last_;
      case media::Playout::Kind::Fec:
      case media::Playout::Kind::Conceal: {
        if (last_.empty() || concealed_) return std::nullopt;
        std::vector<float> samples = last_;
        for (auto& x : samples) x *= 0.5f;
        concealed_ = true;
        return samples;
      }
      case media::Playout::Kind::Idle: break;
    }
    return std::nullopt;
  }

 private:
  std::vector<float> last_;  // the last frame played, for one concealment
  bool concealed_ = false;
};

expected<std::unique_ptr<media::FrameDecoder>, media::MediaError> pcm_frames() {
  return std::make_unique<PcmFrames>();
}

}  // namespace

// Everything behind WebSession lives here on the heap. Moving a WebSession moves just the pointer,
// so the sinks that capture this keep a valid address.
struct WebSession::State final : client::detail::CommandHost {
  State(identity::Identity id, e2e::Session s) : identity(std::move(id)), session(std::move(s)) {}

  identity::Identity identity;
  e2e::Session session;
  client::detail::ViewState view;
  // Received control bytes that do not yet form a whole frame stay here until the next receive.
  Bytes rx;
  Bytes tx;
  std::vector<client::UiEvent> events;
  std::deque<Bytes> datagrams;
  media::VoicePlayout playout{pcm_frames};
  std::map<std::string, float> volumes;
  // Keyed by blob id. The entry holds the key and the sender from the encrypted announcement,
  // which receive_blob needs to open the image and label it.
  std::map<std::array<std::uint8_t, 16>, e2e::Event::Image> waiting_images;
  WebAudio audio;
  media::TalkPolicy talk{WebAudio{}.threshold_db};
  media::BandwidthSaver saver{media::SaverMode::Auto};
  // Totals as of the previous ping, so that ping can work out the loss of the last interval alone.
  std::uint64_t lost_at_ping = 0, received_at_ping = 0;
  std::optional<std::uint64_t> rtt_ms;
  // The time last given to tick, and 0 before the first tick. It stamps pings and images, so its
  // precision depends on how often the page ticks.
  std::uint64_t now_ms = 0;
  bool logged_in = false;
  bool is_ended = false, is_replaced = false;
  std::optional<std::string> kick_reason;

  // The returned function holds a bare this and must not outlive the State.
  client::EventSink sink() {
    return [this](client::UiEvent e) { events.push_back(std::move(e)); };
  }
  void emit(client::UiEvent e) { events.push_back(std::move(e)); }

  // ---- CommandHost ----
  void forget_voices() override { playout.forget_all(); }
  void set_volume(std::string fingerprint, float volume) override { volumes[std::move(fingerprint)] = volume; }
  std::uint64_t wall_ms() override { return now_ms; }

  // The first reason wins and Ended is emitted once; later calls change nothing.
  void end(End e) {
    if (is_ended) return;
    is_ended = true;
    emit(ev::Ended{e.reason, e.detail, client::end_reason_is_error(e.reason)});
  }

  // The end-to-end session's events and requests turned into ours.
  void settle() {
    // After the end both queues are emptied and thrown away, so nothing new reaches the page or
    // the wire. Bytes already in tx and events already collected can still be taken.
    if (is_ended) {
      while (session.pop_event()) {
      }
      while (session.pop_outgoing()) {
      }
      return;
    }
    while (auto event = session.pop_event()) {
      if (event->get<e2e::Event::LoggedIn>()) logged_in = true;
      auto out = client::detail::on_e2e_event(view, session, *event, now_ms, sink());
      using K = client::detail::Outcome::Kind;
      switch (out.kind) {
        case K::end:
          end(out.end);
          break;
        case K::image:
          if (waiting_images.size() < kMaxWaitingImages) waiting_images[out.image->blob_id] = *out.image;
          break;
        case K::pong:
          // A pong with a t later than now_ms is skipped, since the unsigned subtraction would
          // wrap to a huge value. With t 1000 and now_ms 1045 the round trip is 45.
          if (now_ms >= out.t) rtt_ms = now_ms - out.t;
          break;
        // Frames still buffered from the old channel must not play in the new one.
        case K::joined_channel: playout.forget_all(); break;
        case K::user_left: playout.forget(out.session); break;
        // The page keeps it for the relay id it came through.
        case K::direct_link: emit(ev::DirectLink{out.link}); break;
        default: break;
      }
      // The recursion goes one level deep: is_ended is set, so the call takes the draining branch
      // and returns.
      if (is_ended) return settle();
    }
    // Checked after the events, so what arrived before a replacement or a kick is still shown. If
    // both are set, replacement wins.
    if (!is_ended && session.replaced()) {
      is_replaced = true;
      end({EndReason::replaced, ""});
    } else if (!is_ended && session.kick_reason()) {
      kick_reason = *session.kick_reason();
      end({EndReason::kicked, *kick_reason});
    }
    // However many events marked the view dirty, one user view is sent per pass, built from the
    // state after them all.
    if (view.view_dirty && !is_ended) {
      view.view_dirty = false;
      emit(client::detail::session_user_view(view, session, [this](std::string_view fp) { return volume_for(fp); }));
    }
    while (auto env = session.pop_outgoing()) {
      auto frame = control::encode_frame(*env);
      if (!frame) {
        // An envelope that cannot be framed ends the session instead of being skipped, and the
        // nested settle discards the rest of the queue.
        end({EndReason::failed, "message too large"});
        return settle();
      }
      tx.insert(tx.end(), frame->begin(), frame->end());
    }
  }

  float volume_for(std::string_view fp) const {
    auto it = volumes.find(std::string(fp));
    return it == volumes.end() ? 1.0f : it->second;
  }

  // A speaker has priority through a nonzero priority_until or through the right itself; either is
  // enough.
  bool priority(std::uint32_t sess) const {
    const auto& users = session.users();
    if (auto u = users.find(sess); u != users.end() && u->second.priority_until != 0) return true;
    return session.rights_of(sess).has(proto::Right::priority_speaker);
  }
};

WebSession::WebSession(std::unique_ptr<State> state) : st_(std::move(state)) {}
WebSession::WebSession(WebSession&&) noexcept = default;
WebSession& WebSession::operator=(WebSession&&) noexcept = default;
WebSession::~WebSession() = default;

expected<WebSession, WebError> WebSession::create(SessionInputs&& in) {
  // The caller's bytes of the secret are wiped on every way out, refusals included.
  struct Wipe {
    Bytes& b;
    ~Wipe() { crypto::secure_zero(b); }
  } wipe{in.identity_secret};
  if (in.identity_secret.size() != 32) return unexpected(WebError{WebError::Kind::identity, "identity must be 32 bytes"});
  auto server = identity::parse_public_key(in.server_key);
  if (in.server_key.size() != 32 || !server)
    return unexpected(WebError{WebError::Kind::server_key, "invalid server key"});
  // The size check above makes this copy fit the array exactly.
  std::array<std::uint8_t, 32> secret{};
  std::copy(in.identity_secret.begin(), in.identity_secret.end(), secret.begin());
  auto id = identity::Identity::from_secret(secret);  // wipes secret
  const auto binding = identity::web_binding(server->bytes());
  std::string name(trim_white_space(in.name));
  e2e::SessionConfig config{name, std::string(kWebClient), std::string(client::kClientVersion), in.password,
                            in.invite_code};
  // The identity is used here before it is moved into the State below, so the two steps cannot be
  // swapped.
  auto created = e2e::Session::create(id, std::move(config), *server, binding);
  if (!created) return unexpected(WebError{WebError::Kind::session, created.error().text()});
  auto st = std::make_unique<State>(std::move(id), std::move(*created));
  st->view.display_name = name;
  st->view.join_channel = in.join_channel;
  // Whatever creating the session queued is framed at once, so the page can call transmit right
  // after create.
  st->settle();
  return WebSession(std::move(st));
}

// An error means that the text could not be parsed or names a command this session does not take.
// Once the session has ended, a valid command is accepted and does nothing.
expected<void, WebError> WebSession::command(std::string_view text) {
  auto bad = [](std::string why) { return unexpected(WebError{WebError::Kind::command, std::move(why)}); };
  auto v = json::parse(text);
  if (!v) return bad(v.error().text());
  auto c = bridge::command_from_json(*v);
  if (!c) return bad(c.error().text());
  using namespace client;
  // Audio settings and images have their own methods here, set_audio and send_image, so their
  // command forms are refused, as are Trust and Disconnect.
  if (std::holds_alternative<cmd::Trust>(*c) || std::holds_alternative<cmd::SendImage>(*c) ||
      std::holds_alternative<cmd::AudioSettings>(*c) || std::holds_alternative<cmd::Disconnect>(*c))
    return bad("not a command of the browser session");
  if (st_->is_ended) return {};
  auto r = detail::handle_shared_command(st_->view, st_->session, *c, *st_, st_->sink());
  // Ending comes before settle, so whatever the command left in the session's queues is discarded
  // rather than sent.
  if (r.end) st_->end(*r.end);
  st_->settle();
  return {};
}

void WebSession::set_audio(std::string_view text) {
  // Starts from the defaults, not from the current settings. The text must therefore carry the
  // full set: sending just a mode of always also puts input_gain back to 1.0, and text that is not
  // a JSON object resets everything.
  WebAudio a;
  auto v = json::parse(text);
  if (v && v->is_object()) {
    auto str = [&](std::string_view k) -> std::optional<std::string> {
      const auto* m = v->find(k);
      if (m && m->is_string()) return m->as_string();
      return std::nullopt;
    };
    auto num = [&](std::string_view k) -> std::optional<double> {
      const auto* m = v->find(k);
      if (m && m->is_number()) return m->number();
      return std::nullopt;
    };
    // A string other than push_to_talk or always selects voice activation.
    if (auto m = str("mode")) a.mode = *m == "push_to_talk" ? media::TalkMode::PushToTalk
                                       : *m == "always"     ? media::TalkMode::Always
                                                            : media::TalkMode::Voice;
    if (auto t = num("threshold_db")) a.threshold_db = static_cast<float>(*t);
    if (const auto* n = v->find("noise_suppression"); n && n->is_bool()) a.noise_suppression = n->as_bool();
    if (auto g = num("input_gain")) a.input_gain = static_cast<float>(*g);
    if (auto o = num("output_volume")) a.output_volume = static_cast<float>(*o);
    if (auto s = str("saver")) a.saver = *s == "on" ? media::SaverMode::On : *s == "off" ? media::SaverMode::Off : media::SaverMode::Auto;
  }
  st_->audio = a;
  // The talk policy and the saver hold their own copies, so storing the settings in audio alone
  // would not reach them.
  st_->talk.set_threshold(a.threshold_db);
  st_->saver.set_mode(a.saver);
}

void WebSession::tick(std::uint64_t now_ms) {
  // The time is stored before the session's own tick, because settle reads it when it handles what
  // that tick produced.
  st_->now_ms = now_ms;
  if (st_->is_ended) return;
  st_->session.tick(now_ms);
  st_->settle();
}

void WebSession::ping() {
  auto& st = *st_;
  if (st.is_ended) return;
  const std::uint64_t rtt = st.rtt_ms.value_or(0);
  // An unknown round trip is sent as 0, and one too large for the 32-bit field is capped at its
  // maximum instead of wrapping.
  st.session.queue(proto::Body{proto::Ping{st.now_ms, static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, 0xFFFFFFFFu))}});
  if (st.logged_in) {
    std::uint64_t lost = 0, received = 0;
    std::uint32_t jitter = 0;
    for (const auto& [id, sp] : st.playout.speakers()) {
      // Without on-demand FEC in the browser, a frame recovered from the next packet was concealed: lost.
      lost += sp.jitter.lost() + sp.jitter.fec_used();
      received += sp.jitter.played();
      // The figure reported is that of the worst speaker, not an average.
      jitter = std::max(jitter, sp.jitter.jitter() / 16);
    }
    // Totals can shrink when speakers are forgotten, for example after a channel change. With 50
    // before and 10 now, the subtraction gives 10 - 10 = 0 instead of wrapping.
    const std::uint64_t dl = lost - std::min(lost, st.lost_at_ping);
    const std::uint64_t dr = received - std::min(received, st.received_at_ping);
    st.lost_at_ping = lost;
    st.received_at_ping = received;
    // With 5 frames lost and 95 played since the last ping the loss is 5.0 percent. An interval
    // without any frames counts as no loss and avoids dividing by zero.
    const double loss = dl + dr == 0 ? 0.0 : 100.0 * static_cast<double>(dl) / static_cast<double>(dl + dr);
    // The saver steps before the event is built, so Stats shows the mode that follows from this
    // very measurement.
    st.saver.step(st.rtt_ms, loss);
    st.emit(ev::Stats{st.rtt_ms, static_cast<float>(loss), jitter, st.saver.in_effect()});
  }
  st.settle();
}

// The bytes may hold part of a frame or several frames. decode_frame removes each whole frame from
// rx, and the loop runs until the rest is incomplete.
void WebSession::receive(ByteSpan bytes) {
  auto& st = *st_;
  if (st.is_ended) return;
  st.rx.insert(st.rx.end(), bytes.begin(), bytes.end());
  for (;;) {
    auto env = control::decode_frame(st.rx);
    if (!env) {
      // An incomplete frame is the normal way out and leaves its bytes in rx. Any other decoding
      // error ends the session, because the start of the next frame is no longer known.
      if (env.error().kind == proto::WireError::Kind::incomplete) break;
      st.end({EndReason::failed, env.error().text()});
      break;
    }
    if (auto r = st.session.dispatch(*env); !r) {
      st.end({EndReason::failed, r.error().text()});
      break;
    }
    // Settling after each envelope handles its events before the next one changes the session, and
    // stops the loop as soon as one of them ends it.
    st.settle();
    if (st.is_ended) break;
  }
  if (st.is_ended) st.rx.clear();
  // After a failure above, this pass empties the session's queues.
  st.settle();
}

// Hands over the pending bytes and leaves tx empty, so each byte is given out once. The page must
// send the pieces in the order it took them.
Bytes WebSession::transmit() { return std::exchange(st_->tx, {}); }

// Returns a JSON array and clears the list; with no events the text is an empty array, so the
// caller can always parse it as one.
std::string WebSession::take_events() {
  std::string out = "[";
  bool first = true;
  for (const auto& e : st_->events) {
    if (!first) out += ',';
    first = false;
    bridge::event_json(out, e);
  }
  out += ']';
  st_->events.clear();
  return out;
}

// Takes one whole stream: a framed BlobHeader followed directly by the sealed image. A stream that
// fails a check is dropped without a notice and the session goes on.
void WebSession::receive_blob(ByteSpan stream) {
  auto& st = *st_;
  if (st.is_ended || stream.size() > kMaxBlob + kBlobHeaderWindow) return;
  // decode_frame consumes its buffer, so it gets a copy of just the beginning rather than of the
  // whole image.
  Bytes head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), kBlobHeaderWindow)));
  const std::size_t before = head.size();
  auto env = control::decode_frame(head);
  if (!env) return;
  const auto* h = env->get<proto::BlobHeader>();
  if (!h || h->blob_id.size() != 16 || h->size > kMaxBlob) return;
  // What decoding removed is the length of the framed header: 1000 bytes before and 960 after mean
  // that the image starts at offset 40.
  const std::size_t used = before - head.size();
  if (stream.size() - used != h->size) return;
  std::array<std::uint8_t, 16> id{};
  std::copy(h->blob_id.begin(), h->blob_id.end(), id.begin());
  auto it = st.waiting_images.find(id);
  if (it == st.waiting_images.end()) return;
  // Copied before the erase, which destroys the entry. Erasing before opening gives each
  // announcement one attempt; a blob that fails to open cannot be tried again.
  const auto announced = it->second;
  st.waiting_images.erase(it);
  auto opened = image::open(announced.size, announced.key, stream.subspan(used));
  if (!opened) return;
  ev::Image e;
  // Channel and sender come from the announcement, not from the blob's header, which supplies just
  // the id and the length.
  e.channel = announced.channel;
  e.from = announced.from_name.value_or("");
  e.short_ = identity::short_fingerprint(announced.from.bytes());
  e.mime = opened->type;
  e.width = opened->width;
  e.height = opened->height;
  e.data = std::move(opened->base64);
  if (e2e::is_whisper_key(e.channel)) {
    // In a whisper, the peer is the creator of the key. If this session created it, the other side
    // is looked up with private_peer, and without a result the image carries no peer.
    std::optional<std::uint32_t> peer;
    const auto owner = e2e::key_creator(e.channel);
    peer = owner != st.session.own_session() ? std::optional(owner) : st.session.private_peer(e.channel);
    if (peer) {
      auto [name, key] = client::detail::session_peer_fingerprint(st.session, *peer);
      e.peer = ev::ImagePeer{*peer, name, key};
    }
  }
  e.at = st.now_ms;
  st.emit(std::move(e));
}

// Announces the image in the chat and returns the blob stream for the page to send. An empty
// result means that nothing is to be sent; refusals before the announcement also raise a not_sent
// notice.
Bytes WebSession::send_image(std::string_view base64, ByteSpan random, std::optional<std::uint32_t> peer) {
  auto& st = *st_;
  if (st.is_ended) return {};
  auto not_sent = [&](std::string why) {
    client::detail::send_notice(st.sink(), client::NoticeKind::not_sent, "", "", std::move(why));
    return Bytes{};
  };
  // The first 32 bytes become the image key and the next 16 the blob id; anything beyond 48 is
  // ignored. The caller must supply fresh random bytes for each image, or two images share a key
  // and an id.
  if (random.size() < 48) return not_sent("not enough random bytes");
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> blob_id{};
  std::copy_n(random.begin(), 32, key.begin());
  std::copy_n(random.begin() + 32, 16, blob_id.begin());
  auto prepared = image::prepare(base64, blob_id, key);
  if (!prepared) return not_sent(prepared.error().text());
  // The key travels inside the encrypted chat message, while the returned stream holds just the
  // sealed bytes.
  e2e::ChatPayload payload{e2e::ChatPayload::Image{prepared->blob_id, prepared->blob_key,
                                                    static_cast<std::uint32_t>(prepared->sealed.size())}};
  std::uint32_t channel = 0;
  ev::Image echo;
  if (peer) {
    auto group = st.session.peer_group(*peer);
    if (!group) return not_sent(std::string(e2e::kPrivateChatNotReady));
    if (auto sent = st.session.send_private(*group, payload); !sent) return not_sent(sent.error().text());
    channel = *group;
    auto [name, fp] = client::detail::session_peer_fingerprint(st.session, *peer);
    echo.peer = ev::ImagePeer{*peer, name, fp};
  } else {
    if (auto sent = st.session.send_chat(payload); !sent) return not_sent(sent.error().text());
    channel = st.session.channel_group() ? st.session.channel_group()->key : 0;
  }
  // The sender's own copy is built from local data, so it is shown without waiting for the server.
  echo.channel = channel;
  echo.from = st.view.display_name;
  echo.short_ = identity::short_fingerprint(st.identity.public_key());
  echo.mime = prepared->type;
  echo.width = prepared->width;
  echo.height = prepared->height;
  echo.data = std::move(prepared->base64);
  echo.me = true;
  echo.at = st.now_ms;
  st.emit(std::move(echo));
  proto::BlobHeader header{channel, Bytes(prepared->blob_id.begin(), prepared->blob_id.end()),
                           static_cast<std::uint32_t>(prepared->sealed.size())};
  auto frame = control::encode_frame(proto::Envelope::of(header));
  // This puts the announcement into tx before the blob is returned. The page should send
  // transmit's bytes first, since a receiver like receive_blob drops a blob whose id it has not
  // seen announced.
  st.settle();
  if (!frame) return {};
  Bytes out = std::move(*frame);
  out.insert(out.end(), prepared->sealed.begin(), prepared->sealed.end());
  return out;
}

// Returns the frame for the page to encode, or nothing when it should not be sent. Input is padded
// or cut to kFrame samples.
std::vector<float> WebSession::mic(std::span<const float> input) {
  auto& st = *st_;
  std::vector<float> frame(kFrame, 0.0f);
  std::copy_n(input.begin(), std::min(input.size(), kFrame), frame.begin());
  const auto& v = st.view;
  media::SendSettings settings;
  settings.mode = st.audio.mode;
  settings.noise_suppression = st.audio.noise_suppression;
  settings.input_gain = st.audio.input_gain;
  media::SendContext context;
  context.self_mute = v.self_mute;
  context.self_deaf = v.self_deaf;
  // After the end these fields keep their defaults, so no held button or secured channel is
  // reported to the talk policy.
  if (!st.is_ended) {
    context.ptt_held = v.ptt_held;
    context.whisper_held = v.whisper_held;
    context.whisper_target = !v.whisper_channels.empty() || !v.whisper_sessions.empty();
    context.channel_secured = st.session.channel_secured();
    context.whisper_secured = context.whisper_held && context.whisper_target &&
                              st.session.whisper_secured(e2e::kPushToWhisperTarget);
  }
  // The page has no keys of its own: its buttons arrive as commands.
  auto step = st.talk.decide(frame, settings, context, nullptr);
  st.talk.settle(step);
  if (step.level) st.emit(ev::Level{step.level->db, step.level->sending, step.level->whispering});
  // The value inside end_of_talk tells whether the talk that ended was a whisper. The marker must
  // go to the same target, or those listeners would not learn of the end.
  if (step.end_of_talk)
    if (auto d = st.session.seal_voice(static_cast<std::uint8_t>(e2e::VoiceKind::EndOfTalk), {},
                                       *step.end_of_talk ? e2e::kPushToWhisperTarget : std::uint8_t{0}))
      if (st.datagrams.size() < kMaxQueuedDatagrams) st.datagrams.push_back(std::move(*d));
  if (!step.sending) return {};
  return frame;
}

void WebSession::voice_packet(ByteSpan opus) {
  auto& st = *st_;
  if (st.is_ended || opus.empty()) return;
  // The packet belongs to the latest frame sent.
  const bool whisper = st.talk.sent_last() && st.talk.last_whisper();
  auto d = st.session.seal_voice(static_cast<std::uint8_t>(e2e::VoiceKind::Opus), opus,
                                 whisper ? e2e::kPushToWhisperTarget : std::uint8_t{0});
  if (d && st.datagrams.size() < kMaxQueuedDatagrams) st.datagrams.push_back(std::move(*d));
}

// An empty result means that the queue is empty, so the page can call this in a loop until then.
Bytes WebSession::take_datagram() {
  if (st_->datagrams.empty()) return {};
  Bytes d = std::move(st_->datagrams.front());
  st_->datagrams.pop_front();
  return d;
}

Bytes WebSession::receive_datagram(ByteSpan datagram) {
  auto& st = *st_;
  if (st.is_ended || st.view.self_deaf) return {};
  auto f = st.session.open_voice(datagram);
  if (!f) return {};
  auto sp = st.playout.speaker(f->sender, nullptr);
  if (!sp) return {};
  // Filled in once per speaker. The fingerprint is the kind of key that set_volume stores, so the
  // mixer can match the user's volume.
  if ((*sp)->volume_key.empty()) (*sp)->volume_key = identity::fingerprint(f->from.bytes());
  const bool end = f->kind != static_cast<std::uint8_t>(e2e::VoiceKind::Opus);
  // A result of exactly 7 bytes tells the page that talk has ended, so an empty Opus payload must
  // not be passed on as one.
  if (!end && f->payload.empty()) return {};
  Bytes out(7 + (end ? 0 : f->payload.size()));
  // Sender in four and sequence in two big-endian bytes, then the whisper flag, then the Opus
  // data. Sender 258, sequence 3, whispered, gives 0, 0, 1, 2, 0, 3, 1.
  out[0] = static_cast<std::uint8_t>(f->sender >> 24);
  out[1] = static_cast<std::uint8_t>(f->sender >> 16);
  out[2] = static_cast<std::uint8_t>(f->sender >> 8);
  out[3] = static_cast<std::uint8_t>(f->sender);
  out[4] = static_cast<std::uint8_t>(f->sequence >> 8);
  out[5] = static_cast<std::uint8_t>(f->sequence);
  out[6] = f->whisper ? 1 : 0;
  if (!end) std::copy(f->payload.begin(), f->payload.end(), out.begin() + 7);
  return out;
}

void WebSession::end_talk(std::uint32_t sender) {
  auto& st = *st_;
  if (st.is_ended) return;
  if (auto sp = st.playout.speaker(sender, nullptr)) (*sp)->jitter.end_talk();
}

// The sender and sequence must be those from receive_datagram's header, since the jitter buffer
// orders frames by them even if the page finishes decoding out of order.
void WebSession::push_pcm(std::uint32_t sender, std::uint16_t sequence, std::span<const float> samples,
                          bool /*whispered*/, std::uint64_t arrived_ms) {
  auto& st = *st_;
  if (st.is_ended || st.view.self_deaf) return;
  if (auto sp = st.playout.speaker(sender, nullptr)) (*sp)->jitter.push(sequence, pcm_bytes(samples), arrived_ms);
}

std::vector<float> WebSession::playout() {
  auto& st = *st_;
  media::MixContext ctx;
  ctx.output_volume = st.audio.output_volume;
  // The mixer gets a pointer to the live map, so a volume set by a command applies from the next
  // frame on.
  ctx.volumes = &st.volumes;
  ctx.priority = [&st](std::uint32_t session) { return st.priority(session); };
  ctx.sent_last = st.talk.sent_last();
  ctx.duck_while_sending = true;
  ctx.own_session = st.session.own_session();
  auto frame = st.playout.mix_frame(ctx);
  // An empty result means that no voice was mixed for this frame, and the page plays silence.
  if (frame.voices == 0 || !frame.samples) return {};
  return std::move(*frame.samples);
}

bool WebSession::ended() const { return st_->is_ended; }
bool WebSession::replaced() const { return st_->is_replaced; }
std::optional<std::string> WebSession::kicked() const { return st_->kick_reason; }
std::string WebSession::fingerprint() const { return identity::fingerprint(st_->identity.public_key()); }

}  // namespace korvan::web
