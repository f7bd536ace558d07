#include "korvan/server/records/answers.hpp"

namespace korvan::server::records {

namespace {

template <class T>
Value list_of(std::span<const T> items, Value (*one)(const T&)) {
  Value arr = Value::array();
  for (const auto& x : items) arr.push(one(x));
  return arr;
}

}  // namespace

Value ids_to_value(std::span<const std::uint32_t> ids) {
  Value arr = Value::array();
  for (auto id : ids) arr.push(Value(id));
  return arr;
}

Value BanRecord::to_json() const {
  ObjectBuilder b(Layout::answer);
  b.add("created_ms", created_ms).add("fingerprint", fingerprint).add("id", id).add_opt("ip", ip);
  b.add("name", name).add("reason", reason).add("until_ms", until_ms);
  return b.take();
}

Value BanRecord::list_to_json(std::span<const BanRecord> bans) {
  return list_of<BanRecord>(bans, [](const BanRecord& r) { return r.to_json(); });
}

Value MemberRecord::list_to_json(std::span<const MemberRecord> members) {
  return list_of<MemberRecord>(members, [](const MemberRecord& m) {
    ObjectBuilder b(Layout::answer);
    b.add("fingerprint", m.fingerprint).add("name", m.name).add("role", m.role);
    return b.take();
  });
}

Value MemberRoles::list_to_json(std::span<const MemberRoles> members) {
  return list_of<MemberRoles>(members, [](const MemberRoles& m) {
    ObjectBuilder b(Layout::answer);
    b.add("fingerprint", m.fingerprint).add("name", m.name).add("roles", ids_to_value(m.roles));
    return b.take();
  });
}

Value MedalRecord::to_json() const {
  ObjectBuilder b(Layout::answer);
  b.add("date_ms", date_ms).add("event", event).add("fingerprint", fingerprint).add("given_by", given_by);
  b.add("icon", icon).add("id", id).add("name", name).add("title", title);
  return b.take();
}

Value MedalRecord::list_to_json(std::span<const MedalRecord> medals) {
  return list_of<MedalRecord>(medals, [](const MedalRecord& m) { return m.to_json(); });
}

Value InviteRecord::to_json() const {
  ObjectBuilder b(Layout::answer);
  b.add("channel", channel).add("created_by", created_by).add("created_ms", created_ms);
  b.add("custom_roles", ids_to_value(custom_roles)).add("expires_ms", expires_ms).add("hint", hint);
  b.add("id", id).add("max_uses", max_uses).add("note", note).add("rank", rank).add("uses", uses);
  return b.take();
}

Value InviteRecord::list_to_json(std::span<const InviteRecord> invites) {
  return list_of<InviteRecord>(invites, [](const InviteRecord& r) { return r.to_json(); });
}

Value LogLine::list_to_json(std::span<const LogLine> lines) {
  return list_of<LogLine>(lines, [](const LogLine& l) {
    ObjectBuilder b(Layout::answer);
    b.add("level", l.level).add("seq", l.seq).add("text", l.text).add("time_ms", l.time_ms);
    return b.take();
  });
}

Value RankRole::list_to_json(std::span<const RankRole> ranks) {
  return list_of<RankRole>(ranks, [](const RankRole& r) {
    ObjectBuilder b(Layout::answer);
    b.add("color", r.color).add("id", r.id).add("name", r.name).add("rights", rights::to_json(r.rights));
    return b.take();
  });
}

Value VerifyResult::to_json() const {
  ObjectBuilder b(Layout::answer);
  b.add_opt("broken_at", broken_at).add("entries", entries).add("ok", ok).add_opt("reason", reason);
  return b.take();
}

Value update_settings_json(bool auto_app, bool auto_server) {
  ObjectBuilder b(Layout::answer);
  b.add("auto_app", auto_app).add("auto_server", auto_server);
  return b.take();
}

}  // namespace korvan::server::records
