/*
 * Turns the page's text into JSON values, and JSON values into typed records. parse_page does the
 * first step and sorts the keys; the read functions do the second by handing a record table to
 * json::read_record. The from_content functions wrap those readers for callers that have a value
 * but no Ctx.
 */
#include "korvan/bridge/read.hpp"

#include "korvan/bridge/names.hpp"
#include "tagged.hpp"

namespace korvan::bridge {

using json::Ctx;
using json::Need;
using json::Status;
using json::Value;

namespace {

constexpr json::Field<e2e::Quote> kQuoteFields[] = {
    rd<&e2e::Quote::name>("name", Need::required),
    rd<&e2e::Quote::text>("text", Need::required),
};
constexpr json::Record<e2e::Quote> kQuote{"Quote", kQuoteFields};

// T is deduced from the reader passed in. The record starts value-initialised, and on failure it
// is dropped, so a half-read one never reaches the caller.
template <class T>
expected<T, json::Error> from_content(const Value& v, Status (*read)(Ctx&, const Value&, T&)) {
  Ctx c(json::Form::content);
  T out{};
  auto st = read(c, v, out);
  if (!st) return unexpected(std::move(st.error()));
  return out;
}

}  // namespace

Value parse_page(std::string_view text) {
  // Text over the limit and text that does not parse both give Value(), so the result does not
  // tell them apart. Text of exactly kMaxPageText is still parsed.
  if (text.size() > kMaxPageText) return Value();
  auto v = json::parse(text);
  if (!v) return Value();
  v->sort_keys();
  return std::move(*v);
}

Status read_quote(Ctx& c, const Value& v, e2e::Quote& out) { return json::read_record(c, v, kQuote, out); }
Status read_audio(Ctx& c, const Value& v, client::Audio& out) { return json::read_record(c, v, audio_record(), out); }
Status read_host_settings(Ctx& c, const Value& v, client::HostSettings& out) {
  return json::read_record(c, v, host_settings_record(), out);
}

expected<e2e::Quote, json::Error> quote_from_content(const Value& v) { return from_content(v, &read_quote); }
expected<client::Audio, json::Error> audio_from_content(const Value& v) { return from_content(v, &read_audio); }
expected<client::HostSettings, json::Error> host_settings_from_content(const Value& v) {
  return from_content(v, &read_host_settings);
}

}  // namespace korvan::bridge
