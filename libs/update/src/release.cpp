// Versions, the feed's answer, installer addresses and release signatures.
#include <cstdlib>
#include <tuple>

#include "korvan/base/encoding.hpp"
#include "korvan/base/json.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/base/utf8_repair.hpp"
#include "korvan/update/release.hpp"

#ifndef KORVAN_UPDATE_HOST
#error "the build names the update host"
#endif
#ifndef KORVAN_RELEASE_PUBLIC_KEY
#error "the build names the release public key"
#endif

namespace korvan::update {

namespace {

constexpr std::size_t kVersionBytes = 32;
// Nine digits reach 999999999, which fits into 32 bits; ten could exceed 4294967295 and wrap in
// number().
constexpr std::size_t kMaxDigits = 9;
constexpr std::size_t kNameMin = 4;
constexpr std::size_t kNameMax = 100;

bool digits_only(std::string_view s) {
  if (s.empty() || s.size() > kMaxDigits) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// 1 to 9 digits, leading zeros allowed.
std::optional<std::uint32_t> number(std::string_view s) {
  if (!digits_only(s)) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  return v;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The name becomes a file name in the updates folder and a line of the signed message. Without
// slashes, ".." and line feeds it stays one entry of that folder and one line of that text.
bool name_ok(std::string_view name) {
  if (name.size() < kNameMin || name.size() > kNameMax || !name.ends_with(kInstallerEnding)) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const bool ok = is_lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> lower_hash(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Letters were lowered just before, so "G" has become "g" and fails here. What passes is 64
    // lower-case hex digits, ready for a plain comparison.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

// Line feeds stay; every other control character goes; at most kNotesChars remain.
std::string clean_notes(std::string_view s) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.size() && kept < kNotesChars;) {
    const char32_t c = utf8::next(s, i);
    // Dropped characters do not count towards the limit, and the limit counts characters, not
    // bytes: "a\tb\n" comes out as "ab\n" with kept at 3. utf8::next moves `i` on, so the loop
    // header does not.
    if ((c < 0x20 && c != U'\n') || (c >= 0x7F && c <= 0x9F)) continue;
    utf8::append(out, c);
    ++kept;
  }
  return out;
}

// The one member of that name; nothing when it is missing or given twice.
const json::Value* member(const json::Value& object, std::string_view key, bool& twice) {
  const json::Value* found = nullptr;
  for (const auto& m : object.as_object()) {
    if (m.key != key) continue;
    // The flag is set and not cleared here, so parse_feed can pass one flag through all its
    // lookups and test it once at the end.
    if (found) twice = true;
    found = &m.value;
  }
  return found;
}

// Standard Base64 with its padding and nothing else: the canonical text of the bytes.
std::optional<Bytes> strict_base64(std::string_view text) {
  auto bytes = from_base64(text);
  // Encoding the bytes again catches what a tolerant decoder lets through. "TQ==" is the text of
  // the byte "M"; "TR==" differs in unused bits alone and does not come back the same.
  if (!bytes || to_base64(*bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace

std::string update_host() {
  const char* env = std::getenv("KORVAN_UPDATE_HOST");
  return env ? std::string(env) : std::string(KORVAN_UPDATE_HOST);
}

std::string user_agent() { return "Korvan-updater/" + std::string(kRunningVersion); }

std::string_view release_public_key_text() {
#ifdef KORVAN_TEST_RELEASE_KEY_FROM_ENV
  // The view points into the process environment and holds until the variable is changed.
  if (const char* given = std::getenv("KORVAN_TEST_RELEASE_KEY")) return given;
#endif
  return KORVAN_RELEASE_PUBLIC_KEY;
}

std::optional<identity::PublicKey> release_public_key() {
  auto bytes = strict_base64(release_public_key_text());
  if (!bytes) return std::nullopt;
  auto key = identity::parse_public_key(*bytes);
  if (!key) return std::nullopt;
  return *key;
}

std::optional<Version> Version::parse(std::string_view text) {
  if (text.size() > kVersionBytes) return std::nullopt;
  const auto dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  Version v;
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.', pos);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(pos, i < 2 ? dot - pos : std::string_view::npos));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    // After the third part `dot` is npos and this wraps to 0, which is harmless since the loop
    // ends there.
    pos = dot + 1;
  }
  if (dash != std::string_view::npos) {
    const std::string_view pre = text.substr(dash + 1);
    const auto dot = pre.find('.');
    // What follows the dash needs a label and a number: "1.7.0-beta.2" gives "beta" and 2, while
    // "-beta" and "-.2" are refused.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view label = pre.substr(0, dot);
    for (char c : label)
      if (!is_lower(c)) return std::nullopt;
    auto n = number(pre.substr(dot + 1));
    if (!n) return std::nullopt;
    v.pre = Pre{std::string(label), *n};
  }
  return v;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // The operands are swapped on purpose: a version without a pre-release part ranks higher, so
  // 1.7.0-beta.2 is older than 1.7.0. Two without one are equal.
  if (!pre || !o.pre) return o.pre.has_value() <=> pre.has_value();
  // Labels compare as text and the number as a number, so beta.10 is newer than beta.9, and
  // alpha.10 is older than both.
  if (auto c = pre->label.compare(o.pre->label); c != 0) return c <=> 0;
  return pre->number <=> o.pre->number;
}

// A text that does not parse on either side gives false, so an unreadable version is not offered
// as newer.
bool is_newer(std::string_view feed, std::string_view running) {
  const auto a = Version::parse(feed);
  const auto b = Version::parse(running);
  return a && b && *a > *b;
}

std::optional<std::string> release_url_path(std::string_view url, std::string_view host) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || !url.starts_with(scheme)) return std::nullopt;
  const std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view named = rest.substr(0, slash);
  if (named != host && !(named.starts_with("www.") && named.substr(4) == host)) return std::nullopt;
  const std::string_view path = rest.substr(slash);
  // The path ends up in the request line, where a blank or a line break would end it early.
  for (char c : path)
    if (c < '!' || c > '~' || c == '\\') return std::nullopt;
  return std::string(path);
}

std::optional<std::string> release_url_path(std::string_view url) { return release_url_path(url, update_host()); }

std::optional<Release> parse_feed(ByteSpan body, std::string_view host) {
  auto doc = json::parse(as_chars(body));
  if (!doc || !doc->is_object()) return std::nullopt;
  bool twice = false;
  Release r;
  const json::Value* version = member(*doc, "version", twice);
  if (!version || !version->is_string() || !Version::parse(version->as_string())) return std::nullopt;
  r.version = version->as_string();

  const json::Value* msi = member(*doc, "msi", twice);
  if (!msi || !msi->is_object()) return std::nullopt;
  const json::Value* name = member(*msi, "name", twice);
  if (!name || !name->is_string() || !name_ok(name->as_string())) return std::nullopt;
  r.name = name->as_string();
  const json::Value* size = member(*msi, "size", twice);
  // Integers only: a fraction, an exponent or a sign is no size.
  if (!size || size->kind() != json::Value::Kind::u64 || size->as_u64() < 1 || size->as_u64() > kInstallerLimit)
    return std::nullopt;
  r.size = size->as_u64();
  const json::Value* sha = member(*msi, "sha256", twice);
  if (!sha || !sha->is_string()) return std::nullopt;
  auto hash = lower_hash(sha->as_string());
  if (!hash) return std::nullopt;
  r.sha256 = std::move(*hash);
  const json::Value* url = member(*msi, "url", twice);
  if (!url || !url->is_string()) return std::nullopt;
  auto path = release_url_path(url->as_string(), host);
  if (!path) return std::nullopt;
  r.url_path = std::move(*path);

  const json::Value* notes = member(*doc, "notes", twice);
  // Notes are optional: a missing or non-string member leaves them empty and does not spoil the
  // release.
  if (notes && notes->is_string()) r.notes = clean_notes(notes->as_string());
  // A member given twice could be read either way.
  if (twice) return std::nullopt;
  return r;
}

std::optional<Release> parse_feed(ByteSpan body) { return parse_feed(body, update_host()); }

// Three lines with no line feed at the end: version, name, hash. The hash is lowered so that a
// signer given capitals and a verifier with small letters build the same bytes. Any change of this
// layout invalidates the signatures already made.
std::string release_message(std::string_view version, std::string_view name, std::string_view sha256) {
  std::string out;
  out.reserve(version.size() + name.size() + sha256.size() + 2);
  out.append(version).append("\n").append(name).append("\n");
  for (char c : sha256) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

std::string sign_release(const identity::Identity& key, std::string_view version, std::string_view name,
                         std::string_view sha256) {
  const auto sig = identity::sign_labelled(key, identity::label::update, as_bytes(release_message(version, name, sha256)));
  return to_base64(sig);
}

bool verify_release_with(const identity::PublicKey& key, const Release& release, ByteSpan signature_file) {
  const std::string text = utf8::repair(as_chars(signature_file));
  // White space around the text is allowed, such as a final line feed, but a blank inside fails
  // the strict decoding.
  auto sig = strict_base64(trim_white_space(text));
  if (!sig) return false;
  return identity::verify_labelled(key, identity::label::update,
                                   as_bytes(release_message(release.version, release.name, release.sha256)), *sig);
}

// Without a usable built-in key nothing verifies; the result is false and not an error.
bool verify_release(const Release& release, ByteSpan signature_file) {
  const auto key = release_public_key();
  return key && verify_release_with(*key, release, signature_file);
}

}  // namespace korvan::update
