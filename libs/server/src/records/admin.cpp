#include "korvan/server/records/admin.hpp"

namespace korvan::json {
using namespace server::records;

#define KORVAN_ANSWER(T, ...)                       \
  const Record<T>& record_of<T>::get() {            \
    static const Field<T> fields[] = {__VA_ARGS__}; \
    static const Record<T> rec{#T, fields};         \
    return rec;                                     \
  }

KORVAN_ANSWER(AccessWhy, field<&AccessWhy::reason>("reason", Need::required),
              field<&AccessWhy::via, Omit::if_default>("via", Need::optional))
KORVAN_ANSWER(AccessEntry, field<&AccessEntry::allowed>("allowed", Need::required),
              field<&AccessEntry::password>("password", Need::required),
              field<&AccessEntry::why>("why", Need::required))
KORVAN_ANSWER(AccessRole, field<&AccessRole::id>("id", Need::required),
              field<&AccessRole::name>("name", Need::required), field<&AccessRole::color>("color", Need::required))
KORVAN_ANSWER(AccessChannel, field<&AccessChannel::id>("id", Need::required),
              field<&AccessChannel::parent>("parent", Need::required),
              field<&AccessChannel::name>("name", Need::required),
              field<&AccessChannel::path>("path", Need::required),
              field<&AccessChannel::closed>("closed", Need::required),
              field<&AccessChannel::min_role>("min_role", Need::required),
              field<&AccessChannel::has_password>("has_password", Need::required),
              field<&AccessChannel::roles>("roles", Need::required),
              field<&AccessChannel::entry, Omit::if_default>("entry", Need::optional))
KORVAN_ANSWER(AccessPerson, field<&AccessPerson::name>("name", Need::required),
              field<&AccessPerson::role>("role", Need::required),
              field<&AccessPerson::custom_roles>("custom_roles", Need::required),
              field<&AccessPerson::enter_locked>("enter_locked", Need::required))
KORVAN_ANSWER(AccessAnswer, field<&AccessAnswer::channels>("channels", Need::required),
              field<&AccessAnswer::custom>("custom", Need::required),
              field<&AccessAnswer::person, Omit::if_default>("person", Need::optional))

#undef KORVAN_ANSWER
}  // namespace korvan::json

namespace korvan::server::records {

Value AccessAnswer::to_json() const { return json::to_value(*this, Layout::answer); }

}  // namespace korvan::server::records
