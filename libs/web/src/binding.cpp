// The C face of the module for the page's loader: sessions are handles, texts
// are UTF-8 with a length, byte and float arrays are copied. A call's result
// stays in the session's (or the module's) output buffer until the next call;
// a failed call leaves its error text there and returns a negative number.
#include "korvan/web/binding.h"

#include <cstring>
#include <string>

#include "korvan/web/session.hpp"

using korvan::Bytes;
using korvan::ByteSpan;
using korvan::web::WebSession;

// What a handle points to. Each session has its own output buffer, so calls on one leave the
// results of another alone.
struct websession {
  explicit websession(WebSession s) : session(std::move(s)) {}
  WebSession session;
  Bytes out;
  // Set and cleared only by Call. It detects a call nested in another one; it is no lock between
  // threads.
  bool busy = false;
};

namespace {

// Shared by all functions without a session and by a failed websession_new, so each of them
// replaces the result of the one before.
Bytes g_out;

// With a length of 0 the pointer is not looked at, so the page may pass any value for an empty
// array. The same holds for text below.
ByteSpan span(const std::uint8_t* p, std::size_t n) { return n == 0 ? ByteSpan{} : ByteSpan(p, n); }
std::string_view text(const char* p, std::size_t n) { return n == 0 ? std::string_view{} : std::string_view(p, n); }
void put(Bytes& out, std::string_view s) { out.assign(s.begin(), s.end()); }
// The samples go out as the bytes they have in memory, four per float. The test for empty is
// needed because data() of an empty vector may be null, which memcpy does not allow even for zero
// bytes.
void put(Bytes& out, const std::vector<float>& f) {
  out.resize(f.size() * sizeof(float));
  if (!f.empty()) std::memcpy(out.data(), f.data(), out.size());
}

// Refuses a call made while another runs on the same session.
class Call {
 public:
  // The handle is tested before its flag is read, so null simply gives a failed Call. Null has no
  // buffer either, so the refusal text is written only for a busy session, where it replaces the
  // previous result.
  explicit Call(websession* s) : s_(s), ok_(s && !s->busy) {
    if (ok_) s_->busy = true;
    else if (s_) put(s_->out, "call during another call on the same session");
  }
  // Only the Call that set the flag clears it. If a refused inner call cleared it too, the session
  // would look free while the outer call is still running.
  ~Call() {
    if (ok_) s_->busy = false;
  }
  explicit operator bool() const { return ok_; }

 private:
  websession* s_;
  bool ok_;
};

// Turns a result into the return code, 0 or -1, with the value or the error text in g_out. A
// string is copied byte by byte; any other value type must be assignable to Bytes.
template <class R>
int module_result(const R& r) {
  if (!r) {
    put(g_out, r.error().text());
    return -1;
  }
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) put(g_out, *r);
  else g_out = *r;
  return 0;
}

}  // namespace

extern "C" {

// Neither getter opens a Call, so reading a refusal text does not overwrite it. The pointer goes
// stale as soon as the buffer changes, so fetch it again after each call.
const std::uint8_t* websession_out(const websession* s) { return s ? s->out.data() : g_out.data(); }
std::size_t websession_out_len(const websession* s) { return s ? s->out.size() : g_out.size(); }

websession* websession_new(const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* key,
                           std::size_t key_len, const char* name, std::size_t name_len, const char* password,
                           std::size_t password_len, int has_password, const char* invite, std::size_t invite_len,
                           int has_invite, double join_channel) {
  korvan::web::SessionInputs in;
  // These two copies go straight through the pointers and not through span. According to its
  // declaration, create wipes the copied secret; the caller's own array is untouched and remains
  // the caller's to clear.
  in.identity_secret.assign(secret, secret + secret_len);
  in.server_key.assign(key, key + key_len);
  in.name = std::string(text(name, name_len));
  // The flag separates no password from an empty one, which the length alone could not do. The
  // invite works the same way.
  if (has_password) in.password = std::string(text(password, password_len));
  if (has_invite) in.invite_code = std::string(text(invite, invite_len));
  // A negative or non-finite channel is "none".
  if (join_channel >= 0 && join_channel <= 4294967295.0) in.join_channel = static_cast<std::uint32_t>(join_channel);
  auto s = WebSession::create(std::move(in));
  // There is no handle yet, so the error text goes to the module's buffer, which the caller reads
  // by passing null.
  if (!s) {
    put(g_out, s.error().text());
    return nullptr;
  }
  return new websession(std::move(*s));
}

void websession_free(websession* s) {
  // A free from within a running call does nothing, because that call still uses the session and
  // its Call writes the flag on the way out. The handle then stays alive and has to be freed
  // later.
  if (s && !s->busy) delete s;
}

int websession_command(websession* s, const char* json, std::size_t len) {
  Call c(s);
  if (!c) return -1;
  auto r = s->session.command(text(json, len));
  if (!r) {
    put(s->out, r.error().text());
    return -1;
  }
  // Clears the buffer so that an error text from an earlier call is not taken for this one's.
  // Calls without a result, such as websession_tick, leave the old content in place.
  s->out.clear();
  return 0;
}

int websession_set_audio(websession* s, const char* json, std::size_t len) {
  Call c(s);
  if (!c) return -1;
  s->session.set_audio(text(json, len));
  return 0;
}

int websession_tick(websession* s, double now_ms) {
  Call c(s);
  if (!c) return -1;
  // Negative times and NaN fail the comparison and become 0, since converting them to an unsigned
  // integer is undefined. Fractions are cut: 1500.7 becomes 1500.
  s->session.tick(now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0);
  return 0;
}

int websession_ping(websession* s) {
  Call c(s);
  if (!c) return -1;
  s->session.ping();
  return 0;
}

int websession_receive(websession* s, const std::uint8_t* p, std::size_t n) {
  Call c(s);
  if (!c) return -1;
  // The session's function returns nothing, so the 0 below only says that the call ran, not that
  // the bytes were usable.
  s->session.receive(span(p, n));
  return 0;
}

int websession_transmit(websession* s) {
  Call c(s);
  if (!c) return -1;
  s->out = s->session.transmit();
  return 0;
}

int websession_take_events(websession* s) {
  Call c(s);
  if (!c) return -1;
  put(s->out, s->session.take_events());
  return 0;
}

int websession_receive_blob(websession* s, const std::uint8_t* p, std::size_t n) {
  Call c(s);
  if (!c) return -1;
  s->session.receive_blob(span(p, n));
  return 0;
}

int websession_send_image(websession* s, const char* b64, std::size_t b64_len, const std::uint8_t* random,
                          std::size_t random_len, double peer) {
  Call c(s);
  if (!c) return -1;
  std::optional<std::uint32_t> p;
  // A peer of -1 or NaN leaves p empty, while 0 is a real number. The upper bound is the largest
  // 32-bit value, so the cast cannot overflow.
  if (peer >= 0 && peer <= 4294967295.0) p = static_cast<std::uint32_t>(peer);
  s->out = s->session.send_image(text(b64, b64_len), span(random, random_len), p);
  return 0;
}

int websession_mic(websession* s, const float* samples, std::size_t n) {
  Call c(s);
  if (!c) return -1;
  // Here n counts samples, whereas the length of the result counts bytes.
  put(s->out, s->session.mic(n == 0 ? std::span<const float>{} : std::span<const float>(samples, n)));
  return 0;
}

int websession_voice_packet(websession* s, const std::uint8_t* p, std::size_t n) {
  Call c(s);
  if (!c) return -1;
  s->session.voice_packet(span(p, n));
  return 0;
}

int websession_take_datagram(websession* s) {
  Call c(s);
  if (!c) return -1;
  s->out = s->session.take_datagram();
  return 0;
}

int websession_receive_datagram(websession* s, const std::uint8_t* p, std::size_t n) {
  Call c(s);
  if (!c) return -1;
  s->out = s->session.receive_datagram(span(p, n));
  return 0;
}

int websession_end_talk(websession* s, std::uint32_t sender) {
  Call c(s);
  if (!c) return -1;
  s->session.end_talk(sender);
  return 0;
}

int websession_push_pcm(websession* s, std::uint32_t sender, std::uint32_t sequence, const float* samples,
                        std::size_t n, int whispered, double arrived_ms) {
  Call c(s);
  if (!c) return -1;
  // Only the low 16 bits of the sequence are kept: 65535 stays, and 65536 becomes 0. A caller may
  // therefore count on without wrapping the number itself.
  s->session.push_pcm(sender, static_cast<std::uint16_t>(sequence),
                      n == 0 ? std::span<const float>{} : std::span<const float>(samples, n), whispered != 0,
                      arrived_ms > 0 ? static_cast<std::uint64_t>(arrived_ms) : 0);
  return 0;
}

int websession_playout(websession* s) {
  Call c(s);
  if (!c) return -1;
  put(s->out, s->session.playout());
  return 0;
}

int websession_ended(websession* s) {
  Call c(s);
  if (!c) return -1;
  // The answer is the return value alone; the output buffer keeps what it held.
  return s->session.ended() ? 1 : 0;
}

int websession_replaced(websession* s) {
  Call c(s);
  if (!c) return -1;
  return s->session.replaced() ? 1 : 0;
}

int websession_kicked(websession* s) {
  Call c(s);
  if (!c) return -1;
  auto k = s->session.kicked();
  // Returning 0 leaves the buffer as it was, so look at the return value before reading a text;
  // with 1 the text may still be empty.
  if (!k) return 0;
  put(s->out, *k);
  return 1;
}

int websession_fingerprint(websession* s) {
  Call c(s);
  if (!c) return -1;
  put(s->out, s->session.fingerprint());
  return 0;
}

// ---- module functions: results in the module's buffer ----

int websession_export_identity(const std::uint8_t* secret, std::size_t n, const char* password, std::size_t pn,
                               const std::uint8_t* salt, std::size_t sn) {
  // Functions without a session have no Call around them. Whatever they yield stays in g_out until
  // the next one runs, also when a session is used in between.
  return module_result(korvan::web::export_identity(span(secret, n), text(password, pn), span(salt, sn)));
}
int websession_import_identity(const std::uint8_t* file, std::size_t n, const char* password, std::size_t pn) {
  return module_result(korvan::web::import_identity(span(file, n), text(password, pn)));
}
int websession_identity_fingerprint(const std::uint8_t* secret, std::size_t n) {
  return module_result(korvan::web::identity_fingerprint(span(secret, n)));
}
int websession_fingerprint_of(const std::uint8_t* key, std::size_t n) {
  return module_result(korvan::web::fingerprint_of(span(key, n)));
}
int websession_short_fingerprint_of(const std::uint8_t* key, std::size_t n) {
  return module_result(korvan::web::short_fingerprint_of(span(key, n)));
}
int websession_verify_web_cert(const std::uint8_t* key, std::size_t kn, const std::uint8_t* hash, std::size_t hn,
                               double not_after, const std::uint8_t* sig, std::size_t sn, double now) {
  // The comparisons are negated so that NaN is caught as well: it is not >= 0 and gives 0, whereas
  // a test for < 0 would let it through to the casts.
  if (!(not_after >= 0) || !(now >= 0)) return 0;
  return korvan::web::verify_web_cert(span(key, kn), span(hash, hn), static_cast<std::uint64_t>(not_after),
                                      span(sig, sn), static_cast<std::uint64_t>(now))
             ? 1
             : 0;
}

int websession_qr(const char* p, std::size_t n) {
  // Text too long for any QR code is no error: the buffer then holds the JSON word null, and the
  // return value is 0 as usual.
  put(g_out, korvan::web::qr(text(p, n)));
  return 0;
}

}  // extern "C"
