/*
 * Describes the JSON of the requests sent to the list service, one field table per type. A
 * ListRequest is the payload: its to_json result is serialised and signed, and the text and
 * signature then travel in a SignedRequest. Optional fields at their default are left out, so one
 * type serves several actions.
 */
#include "korvan/server/records/requests.hpp"

namespace korvan::json {
using namespace server::records;

// A comma inside the template arguments of field splits the macro argument, and __VA_ARGS__ joins
// the pieces again; a fixed parameter list would not accept these fields.
#define KORVAN_ANSWER(T, ...)                       \
  const Record<T>& record_of<T>::get() {            \
    static const Field<T> fields[] = {__VA_ARGS__}; \
    static const Record<T> rec{#T, fields};         \
    return rec;                                     \
  }

// A heartbeat, for instance, sets no contact, so its JSON has no "contact" key at all rather than
// an empty one.
constexpr Omit kLeftOut = Omit::if_default;

KORVAN_ANSWER(RtcProof, field<&RtcProof::h>("h", Need::required), field<&RtcProof::s>("s", Need::required),
              field<&RtcProof::t>("t", Need::required))
KORVAN_ANSWER(ListRequest, field<&ListRequest::action>("action", Need::required),
              field<&ListRequest::key>("key", Need::required), field<&ListRequest::time>("time", Need::required),
              field<&ListRequest::max, kLeftOut>("max", Need::optional),
              field<&ListRequest::users, kLeftOut>("users", Need::optional),
              field<&ListRequest::version, kLeftOut>("version", Need::optional),
              field<&ListRequest::contact, kLeftOut>("contact", Need::optional),
              field<&ListRequest::description, kLeftOut>("description", Need::optional),
              field<&ListRequest::lang, kLeftOut>("lang", Need::optional),
              field<&ListRequest::mode, kLeftOut>("mode", Need::optional),
              field<&ListRequest::name, kLeftOut>("name", Need::optional),
              field<&ListRequest::server_lang, kLeftOut>("server_lang", Need::optional),
              field<&ListRequest::terms, kLeftOut>("terms", Need::optional),
              field<&ListRequest::terms_version, kLeftOut>("terms_version", Need::optional),
              field<&ListRequest::relay_bytes, kLeftOut>("relay_bytes", Need::optional),
              field<&ListRequest::relay, kLeftOut>("relay", Need::optional),
              field<&ListRequest::rtc, kLeftOut>("rtc", Need::optional),
              field<&ListRequest::want_turn, kLeftOut>("want_turn", Need::optional),
              field<&ListRequest::since, kLeftOut>("since", Need::optional))
KORVAN_ANSWER(SignedRequest, field<&SignedRequest::payload>("payload", Need::required),
              field<&SignedRequest::sig>("sig", Need::required))

#undef KORVAN_ANSWER
}  // namespace korvan::json

namespace korvan::server::records {

Value ListRequest::to_json() const { return json::to_value(*this, Layout::answer); }
// payload is a string holding JSON, not a nested object, so the receiver gets the very text that
// was signed.
Value SignedRequest::to_json() const { return json::to_value(*this, Layout::answer); }

}  // namespace korvan::server::records
