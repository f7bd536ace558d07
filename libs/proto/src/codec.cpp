/*
 * Turns Envelopes and single messages into bytes and back. Encoding takes two passes: the first
 * computes the lengths and records the nested ones in a SizeCache, the second writes into a buffer
 * already grown to the exact size. Both passes must make the same choices about what is present,
 * or the lengths no longer match the bytes. Decoding reads key by key, finds the body's position
 * from its field number and calls the reader for that position.
 */
#include <array>

#include "descriptions.hpp"
#include "korvan/proto/messages.hpp"
#include "prefixed.hpp"

namespace korvan::proto {
namespace {

using namespace schema;

// A body sits one level below the Envelope and so starts with 99. decode_message passes 99 too,
// which holds a message to the same limit alone as inside an Envelope.
constexpr int kEnvelopeBudget = 100;
constexpr uint32_t kRequestIdField = 1;

// Body position for each field number 0..99; -1 where no body lives.
constexpr std::array<int8_t, 100> kBodyPosition = [] {
  std::array<int8_t, 100> t{};
  // Zero would not do as the empty mark, since it is the position of Hello: t[10] is 0, t[20] is 4
  // and t[14] stays -1.
  t.fill(-1);
  for (std::size_t i = 0; i < kBodyCount; ++i) t[kBodyField[i]] = static_cast<int8_t>(i);
  return t;
}();

using BodyReader = bool (*)(ByteReader&, std::optional<Body>&);

// A later body field of the same alternative merges into it; of another
// alternative it starts a fresh body that replaces the earlier one.
template <std::size_t I>
bool read_body(ByteReader& r, std::optional<Body>& body) {
  // Must come before std::get, which throws when the variant holds another alternative.
  if (!body || body->index() != I) body.emplace(std::in_place_index<I>);
  return read_message(r, std::get<I>(*body), kEnvelopeBudget - 1);
}

template <std::size_t... I>
constexpr std::array<BodyReader, kBodyCount> make_body_readers(std::index_sequence<I...>) {
  return {&read_body<I>...};
}
constexpr auto kBodyReaders = make_body_readers(std::make_index_sequence<kBodyCount>{});

#define KORVAN_PROTO_BODY_NAME(M, field) #M,
constexpr const char* kBodyNames[] = {KORVAN_PROTO_BODIES(KORVAN_PROTO_BODY_NAME)};
#undef KORVAN_PROTO_BODY_NAME
static_assert(std::size(kBodyNames) == kBodyCount, "one name per body");

// Sizes m once, recording nested lengths, then lets `emit` grow the buffer by
// what it needs and write m's fields.
template <class F>
void sized_write(Bytes& out, uint64_t len, SizeCache& cache, F&& write) {
  const std::size_t start = out.size();
  // `len` must be exactly what `write` produces. The span is taken after the resize, which may
  // move the buffer.
  out.resize(start + len);
  SpanWriter w(std::span<std::uint8_t>(out).subspan(start));
  // Rewinds the cache so that writing takes the nested lengths from the first one recorded.
  cache.next = 0;
  write(w);
}

uint64_t body_len(const Body& body, SizeCache* cache) {
  return std::visit([&](const auto& m) { return message_len(m, cache); }, body);
}

uint64_t envelope_len(const Envelope& e, uint64_t body) {
  // The 1 is the key of field 1. Request id 5 takes 2 bytes, id 300 takes 3.
  uint64_t n = e.request_id ? 1 + varint_size(e.request_id) : 0;
  if (e.body) n += key_size(kBodyField[e.body->index()]) + varint_size(body) + body;
  return n;
}

void write_envelope(SpanWriter& w, const Envelope& e, uint64_t body, SizeCache& cache) {
  if (e.request_id) {
    write_key(w, kRequestIdField, kVarint);
    w.varint(e.request_id);
  }
  // A body with all fields at their defaults is still written, as a key and length 0, so its type
  // reaches the receiver.
  if (e.body) {
    write_key(w, kBodyField[e.body->index()], kLen);
    w.varint(body);
    std::visit([&](const auto& m) { write_message(w, m, &cache); }, *e.body);
  }
}

}  // namespace

uint64_t Envelope::encoded_len() const { return envelope_len(*this, body ? body_len(*body, nullptr) : 0); }

void Envelope::encode(Bytes& out) const {
  SizeCache cache;
  const uint64_t body_bytes = body ? body_len(*body, &cache) : 0;
  sized_write(out, envelope_len(*this, body_bytes), cache,
              [&](SpanWriter& w) { write_envelope(w, *this, body_bytes, cache); });
}

namespace detail {

uint64_t encode_prefixed(const Envelope& e, Bytes& out, uint64_t max) {
  SizeCache cache;
  const uint64_t body_bytes = e.body ? body_len(*e.body, &cache) : 0;
  const uint64_t len = envelope_len(e, body_bytes);
  // Returns before `out` is touched; the caller recognizes the refusal by a result above `max`.
  if (len > max) return len;
  // Room for prefix and Envelope together, so at most one reallocation happens.
  out.reserve(out.size() + quic_varint_size(len) + len);
  ByteWriter(out).quic_varint(len);
  sized_write(out, len, cache, [&](SpanWriter& w) { write_envelope(w, e, body_bytes, cache); });
  return len;
}

}  // namespace detail

expected<Envelope, WireError> Envelope::decode(ByteSpan data) {
  Envelope env;
  ByteReader r(data);
  while (!r.empty()) {
    uint32_t number, type;
    if (!read_key(r, number, type)) return unexpected(WireError{});
    bool ok;
    if (number == kRequestIdField) {
      ok = read_value(r, type, env.request_id, kEnvelopeBudget);
    } else if (number < kBodyPosition.size() && kBodyPosition[number] >= 0) {
      ByteSpan s;
      // A known body number with another wire type fails the whole decode; only unknown numbers
      // are skipped.
      ok = type == kLen && read_len(r, s);
      if (ok) {
        ByteReader sub(s);
        ok = kBodyReaders[static_cast<std::size_t>(kBodyPosition[number])](sub, env.body);
      }
    } else {
      ok = skip_field(r, number, type, kEnvelopeBudget);
    }
    if (!ok) return unexpected(WireError{});
  }
  return env;
}

const char* body_name(std::size_t position) { return position < kBodyCount ? kBodyNames[position] : ""; }

template <class M>
expected<M, WireError> decode_message(ByteSpan data) {
  M m;
  ByteReader r(data);
  // A message read on its own stands where a body stands.
  if (!read_message(r, m, kEnvelopeBudget - 1)) return unexpected(WireError{});
  return m;
}

// The explicit instantiation is needed because the template's definition is visible only in this
// source file.
#define KORVAN_PROTO_DEFINE(M, field)                                                      \
  uint64_t encoded_len(const M& message) { return message_len(message); }                 \
  void encode(const M& message, Bytes& out) {                                              \
    SizeCache cache;                                                                       \
    const uint64_t len = message_len(message, &cache);                                     \
    sized_write(out, len, cache, [&](SpanWriter& w) { write_message(w, message, &cache); }); \
  }                                                                                        \
  template expected<M, WireError> decode_message<M>(ByteSpan data);
KORVAN_PROTO_MESSAGES(KORVAN_PROTO_DEFINE)
#undef KORVAN_PROTO_DEFINE

}  // namespace korvan::proto
