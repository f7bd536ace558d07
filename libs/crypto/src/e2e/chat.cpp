/*
 * Turns chat payloads into the plaintext that is later encrypted, and back, and holds the text
 * rules both directions share. The encoder writes a kind byte and then the fields, checking
 * nothing itself, so a payload has to pass check_text and sanitize_quote before it gets there. The
 * decoder applies the same two functions to what it reads and answers nullopt for input that
 * breaks a rule. A quote is accepted from the wire only if cleaning it again would change nothing,
 * which ties both sides to one form.
 */
#include "korvan/crypto/e2e/chat.hpp"

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"

namespace korvan::e2e {
namespace {

using utf8::next;

constexpr std::uint8_t kKindText = 1;
constexpr std::uint8_t kKindImage = 2;
constexpr std::uint8_t kKindQuoted = 3;

bool is_c1_or_del(char32_t c) { return c >= 0x7F && c <= 0x9F; }

// Removes the control characters a quote may not carry; `keep_newline` for its text.
std::string strip_controls(std::string_view s, bool keep_newline) {
  // The input must already be valid UTF-8, because next() walks it character by character;
  // sanitize_quote checks that first.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next(s, i);
    if ((c < 0x20 && !(keep_newline && c == 0x0A)) || is_c1_or_del(c)) continue;
    // next() has moved i behind the character, so start..i spans its whole encoding and is copied
    // without encoding it again.
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> utf8_text(ByteSpan b) {
  if (!valid_utf8(b)) return std::nullopt;
  return std::string(as_chars(b));
}

}  // namespace

bool check_text(std::string_view text) {
  if (text.empty() || !valid_utf8(text)) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next(text, i);
    if ((c < 0x20 && c != 0x09 && c != 0x0A) || is_c1_or_del(c)) return false;
    // The limit counts characters, not bytes: a text of exactly kMaxTextChars passes and one more
    // fails.
    if (++chars > kMaxTextChars) return false;
  }
  return true;
}

std::optional<Quote> sanitize_quote(const Quote& quote) {
  if (!valid_utf8(quote.name) || !valid_utf8(quote.text)) return std::nullopt;
  Quote out;
  out.name = strip_controls(quote.name, false);
  // The name is limited in bytes because encode_chat stores its length in a single byte; the text
  // below is limited in characters.
  out.name.resize(utf8::cut(out.name, kMaxQuoteNameBytes).size());
  const std::string text = strip_controls(quote.text, true);
  std::size_t i = 0, chars = 0;
  bool blank = true;
  while (i < text.size() && chars < kMaxQuoteChars) {
    const char32_t c = next(text, i);
    blank = blank && is_white_space(c);
    ++chars;
  }
  // i is the byte offset behind the last character kept. Blankness was judged on that kept part
  // alone, so an empty text, or one with letters only beyond the limit, is refused.
  out.text = text.substr(0, i);
  if (blank) return std::nullopt;
  return out;
}

Bytes encode_chat(const ChatPayload& payload) {
  Bytes out;
  ByteWriter w(out);
  if (const auto* t = std::get_if<ChatPayload::Text>(&payload.value)) {
    w.u8(kKindText);
    w.bytes(t->text);
  } else if (const auto* img = std::get_if<ChatPayload::Image>(&payload.value)) {
    w.u8(kKindImage);
    w.bytes(img->blob_id);
    w.bytes(img->key);
    w.u32(img->size);
  } else {
    const auto& q = std::get<ChatPayload::Quoted>(payload.value);
    w.u8(kKindQuoted);
    // Both lengths are narrowed without a check, so an uncleaned quote could be cut wrongly here.
    // The reply text needs no length, as it runs to the end. Name "Al", quote "hi" and text "ok"
    // give 1+1+2+2+2+2 = 10 bytes.
    w.u8(static_cast<std::uint8_t>(q.quote.name.size()));
    w.bytes(q.quote.name);
    w.u16(static_cast<std::uint16_t>(q.quote.text.size()));
    w.bytes(q.quote.text);
    w.bytes(q.text);
  }
  return out;
}

std::optional<ChatPayload> decode_chat(ByteSpan data) {
  ByteReader r(data);
  std::uint8_t kind = 0;
  if (!r.read_u8(kind)) return std::nullopt;
  switch (kind) {
    case kKindText: {
      auto text = utf8_text(r.rest());
      if (!text || !check_text(*text)) return std::nullopt;
      return ChatPayload{ChatPayload::Text{std::move(*text)}};
    }
    case kKindImage: {
      // The reads below ignore their results and rely on this exact size; with the kind byte they
      // take 1 + 16 + 32 + 4 = 53 bytes.
      if (data.size() != kImagePayloadSize) return std::nullopt;
      ChatPayload::Image img;
      ByteSpan id, key;
      r.read_bytes(16, id);
      r.read_bytes(32, key);
      r.read_u32(img.size);
      std::copy(id.begin(), id.end(), img.blob_id.begin());
      std::copy(key.begin(), key.end(), img.key.begin());
      return ChatPayload{img};
    }
    case kKindQuoted: {
      std::uint8_t n = 0;
      std::uint16_t m = 0;
      ByteSpan name, quoted;
      // The + 2 covers the length field behind the name, so a name of 5 bytes needs 7 more bytes.
      // After this test the next two reads cannot run short.
      if (!r.read_u8(n) || n > kMaxQuoteNameBytes || r.remaining() < std::size_t{n} + 2) return std::nullopt;
      r.read_bytes(n, name);
      r.read_u16(m);
      if (!r.read_bytes(m, quoted)) return std::nullopt;
      auto qname = utf8_text(name);
      auto qtext = utf8_text(quoted);
      auto text = utf8_text(r.rest());
      if (!qname || !qtext || !text) return std::nullopt;
      Quote quote{std::move(*qname), std::move(*qtext)};
      auto clean = sanitize_quote(quote);
      // A quoted text with a tab, for example, loses it in cleaning, no longer equals what
      // arrived, and the whole message is refused.
      if (!clean || *clean != quote || !check_text(*text)) return std::nullopt;
      return ChatPayload{ChatPayload::Quoted{std::move(quote), std::move(*text)}};
    }
    default: return std::nullopt;
  }
}

}  // namespace korvan::e2e
