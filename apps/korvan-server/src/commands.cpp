#include "commands.hpp"

#include <string.h>

#include <array>
#include <chrono>
#include <limits>

#include "korvan/base/encoding.hpp"
#include "korvan/base/files.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/text.hpp"
#include "korvan/server/setup/csv.hpp"
#include "korvan/server/setup/document.hpp"
#include "korvan/server/setup/files.hpp"

namespace korvan::main {

namespace {

using json::Value;
using Outcome = expected<std::optional<Value>, std::string>;
using Builder = Outcome (*)(const cli::Command&, const AdminTarget&, const Context&);

constexpr std::string_view kRights[] = {
    "switch_channel", "temp_channels", "enter_locked", "skip_password", "speak",   "whisper",  "priority_speaker",
    "images",         "move",          "kick",         "ban",           "admit",   "invite",   "move_in_own",
    "give_rank",      "give_custom",   "medals",       "bot",           "administer"};

Value command(std::string_view cmd) {
  Value v = Value::object();
  v.set("cmd", Value(cmd));
  return v;
}

Value text_or_null(const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); }
Value num_or_null(const std::optional<std::uint64_t>& n) { return n ? Value(static_cast<unsigned long long>(*n)) : Value(nullptr); }
Value num(std::uint64_t n) { return Value(static_cast<unsigned long long>(n)); }
Value nums(const std::vector<std::uint64_t>& list) {
  Value a = Value::array();
  for (auto n : list) a.push(num(n));
  return a;
}

Outcome send(Value v) { return std::optional<Value>(std::move(v)); }

// Only the command, no other members.
template <std::size_t N>
struct Bare {
  char name[N];
  constexpr Bare(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) name[i] = s[i];
  }
};
template <Bare B>
Outcome bare(const cli::Command&, const AdminTarget&, const Context&) {
  return send(command(B.name));
}

Outcome person_query(std::string_view cmd, const cli::Command& c) {
  Value v = command(cmd);
  v.set("session", num_or_null(c.opt_num("session")));
  v.set("fingerprint", text_or_null(c.opt_text("fingerprint")));
  return send(std::move(v));
}

Outcome session_role(std::string_view cmd, const cli::Command& c) {
  Value v = command(cmd);
  v.set("session", num(c.num("session")));
  v.set("role", num(c.num("role")));
  return send(std::move(v));
}

// "roles.list" read without looking at "ok"; the element of `list` whose id is `id`.
expected<Value, std::string> listed(const AdminTarget& target, std::string_view list, std::uint64_t id,
                                    std::string_view none) {
  auto answer = target(command("roles.list"));
  if (!answer) return unexpected(answer.error());
  Value data = answer_data(*answer);
  if (const Value* items = data.is_object() ? data.find(list) : nullptr; items && items->is_array())
    for (const auto& item : items->as_array()) {
      const Value* item_id = item.is_object() ? item.find("id") : nullptr;
      if (item_id && item_id->kind() == Value::Kind::u64 && item_id->as_u64() == id) return item;
      if (item_id && item_id->kind() == Value::Kind::i64 && item_id->as_i64() >= 0 &&
          static_cast<std::uint64_t>(item_id->as_i64()) == id)
        return item;
    }
  return unexpected(std::string(none));
}

Outcome role_create(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("role.create");
  v.set("name", Value(c.text("name")));
  apply_rights(v, c.opt_text("color"), c.texts("add"), c.texts("remove"));
  return send(std::move(v));
}

Outcome role_update(const cli::Command& c, const AdminTarget& target, const Context&) {
  auto role = listed(target, "custom", c.num("id"), "no such role");
  if (!role) return unexpected(role.error());
  Value v = std::move(*role);
  if (auto name = c.opt_text("name")) v.set("name", Value(*name));
  apply_rights(v, c.opt_text("color"), c.texts("add"), c.texts("remove"));
  v.set("cmd", Value("role.update"));
  return send(std::move(v));
}

Outcome rank_rights(const cli::Command& c, const AdminTarget& target, const Context& cx) {
  auto rank = listed(target, "roles", c.num("rank"), "no such rank");
  if (!rank) return unexpected(rank.error());
  const Value* rights = rank->find("rights");
  if (c.texts("add").empty() && c.texts("remove").empty()) {
    const Value* name = rank->find("name");
    std::string line = name && name->is_string() ? name->as_string() : "-";
    line += ": ";
    bool first = true;
    if (rights && rights->is_array())
      for (const auto& r : rights->as_array())
        if (r.is_string()) {
          if (!first) line += ", ";
          line += r.as_string();
          first = false;
        }
    *cx.out << line << "\n";
    return std::optional<Value>();
  }
  Value edited = Value::object();
  if (rights) edited.set("rights", *rights);
  apply_rights(edited, std::nullopt, c.texts("add"), c.texts("remove"));
  Value v = command("role.edit");
  v.set("role", num(c.num("rank")));
  v.set("rights", *edited.find("rights"));
  return send(std::move(v));
}

Outcome rights(const cli::Command&, const AdminTarget&, const Context& cx) {
  for (auto r : kRights) *cx.out << r << "\n";
  return std::optional<Value>();
}

Outcome invite(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("invite.create");
  v.set("rank", num(c.num("rank")));
  v.set("custom_roles", nums(c.nums("roles")));
  v.set("channel", num(c.num("channel")));
  v.set("hours", num(c.num("hours")));
  v.set("max_uses", num(c.num("uses")));
  v.set("note", Value(c.text("note")));
  return send(std::move(v));
}

Outcome announce(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("announce");
  v.set("text", Value(c.opt_text("text").value_or("")));
  v.set("update_version", Value(c.opt_text("update").value_or("")));
  v.set("seconds", num(c.num("seconds")));
  return send(std::move(v));
}

Outcome signed_id(std::string_view cmd, const cli::Command& c) {
  Value v = command(cmd);
  v.set("id", Value(static_cast<long long>(c.signed_num("id"))));
  return send(std::move(v));
}

Outcome unsigned_id(std::string_view cmd, const cli::Command& c) {
  Value v = command(cmd);
  v.set("id", num(c.num("id")));
  return send(std::move(v));
}

std::string stem_of(const std::filesystem::path& file, std::string_view otherwise) {
  auto stem = file.stem().string();
  return valid_utf8(stem) ? stem : std::string(otherwise);
}

Outcome export_setup(const cli::Command& c, const AdminTarget& target, const Context& cx) {
  const std::filesystem::path file = c.text("file");
  auto kind = exchange::file_kind(file.string());
  if (!kind) return unexpected(std::string("use a .xlsx, .csv or .json file name"));
  auto answer = target(command("setup.export"));
  if (!answer) return unexpected(answer.error());
  if (!answer_ok(*answer)) return unexpected(answer_error(*answer));
  auto setup = exchange::setup_from_value(answer_data(*answer));
  if (!setup) return unexpected(setup.error().text());
  auto folder = file.parent_path();
  for (const auto& [name, bytes] : exchange::write_file(*setup, *kind, stem_of(file, "setup"))) {
    auto path = folder / name;
    std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto w = files::write_atomic(path, data); !w) return unexpected(w.error().text());
    *cx.out << "Written: " << path.string() << "\n";
  }
  return std::optional<Value>();
}

// `setup.csv` is the name given to export, which wrote one file per part
// beside it: read back, those files are the setup.
expected<exchange::Setup, std::string> read_setup(const std::filesystem::path& file, exchange::FileKind kind) {
  std::vector<exchange::Sheet> parts;
  if (kind == exchange::FileKind::Csv && !std::filesystem::exists(file))
    for (const auto& name : exchange::csv_part_names(stem_of(file, "setup"))) {
      auto bytes = files::read_file(file.parent_path() / name);
      if (!bytes) continue;
      auto table = csv::read(*bytes);
      if (!table) return unexpected(name + ": " + table.error().text());
      parts.push_back({name, std::move(*table)});
    }
  if (!parts.empty()) {
    auto setup = exchange::from_sheets(parts);
    if (!setup) return unexpected(setup.error().text());
    return std::move(*setup);
  }
  auto bytes = files::read_file(file);
  if (!bytes) return unexpected(bytes.error().text());
  auto setup = exchange::read_file(as_bytes(std::string_view(*bytes)), kind, stem_of(file, ""));
  if (!setup) return unexpected(setup.error().text());
  return std::move(*setup);
}

Outcome import_setup(const cli::Command& c, const AdminTarget&, const Context&) {
  const std::filesystem::path file = c.text("file");
  auto kind = exchange::file_kind(file.string());
  if (!kind) return unexpected(std::string("use a .xlsx, .csv or .json file"));
  auto setup = read_setup(file, *kind);
  if (!setup) return unexpected(setup.error());
  Value v = command("setup.import");
  v.set("setup", exchange::setup_to_value(*setup));
  v.set("dry_run", Value(c.flag("dry_run")));
  return send(std::move(v));
}

Outcome custom_role(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("user.custom_role");
  v.set("session", num(c.num("session")));
  v.set("role", num(c.num("role")));
  v.set("on", Value(!c.flag("off")));
  return send(std::move(v));
}

Outcome medal(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("medal.give");
  v.set("icon", Value(c.text("icon")));
  v.set("title", Value(c.text("title")));
  v.set("event", Value(c.text("event")));
  const auto& who = c.text("who");
  if (auto session = cli::parse_unsigned(trim_white_space(who), cli::Type::u32))
    v.set("session", num(*session));
  else
    v.set("fingerprint", Value(who));
  return send(std::move(v));
}

expected<Value, std::string> channel_of(const AdminTarget& target, const cli::Command& c, std::string_view field) {
  auto id = resolve_channel(target, c.text(field));
  if (!id) return unexpected(id.error());
  return num(*id);
}

Outcome channel_roles(const cli::Command& c, const AdminTarget& target, const Context&) {
  auto id = channel_of(target, c, "id");
  if (!id) return unexpected(id.error());
  Value v = command("channel.roles");
  v.set("id", std::move(*id));
  v.set("roles", nums(c.nums("roles")));
  return send(std::move(v));
}

Outcome ban(const cli::Command& c, const AdminTarget&, const Context& cx) {
  Value v = command("user.ban");
  v.set("session", num(c.num("session")));
  v.set("reason", Value(c.text("reason")));
  v.set("until_unix", num(ban_until(cx.clock->unix_seconds(), c.opt_num("days"))));
  v.set("by_ip", Value(c.flag("ip")));
  return send(std::move(v));
}

Outcome on_state(std::string_view cmd, const cli::Command& c) {
  Value v = command(cmd);
  v.set("on", Value(c.text("state") == "on"));
  return send(std::move(v));
}

Outcome max_users(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("server.max_users");
  v.set("max", num(c.num("max")));
  return send(std::move(v));
}

Outcome report(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("report");
  v.set("period", Value(c.flag("day") ? "day" : c.flag("today") ? "today" : "session"));
  return send(std::move(v));
}

Outcome report_problem(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("problem.report");
  v.set("note", Value(c.text("note")));
  v.set("code", Value(c.text("code")));
  v.set("send", Value(c.flag("send")));
  v.set("feedback", Value(c.flag("feedback")));
  return send(std::move(v));
}

Outcome key_transfer(const cli::Command&, const AdminTarget&, const Context& cx) {
  auto id = identity::load_server_key(cx.own_server_dir);
  if (!id) return unexpected(std::string("no server key of your own standalone server or app on this PC"));
  auto seed = id->secret();
  Value v = command("server.key_import");
  v.set("seed", Value(to_base64(ByteSpan(seed.data(), seed.size()), true)));
  ::explicit_bzero(seed.data(), seed.size());
  return send(std::move(v));
}

Outcome channel_chat(const cli::Command& c, const AdminTarget& target, const Context&) {
  auto id = channel_of(target, c, "id");
  if (!id) return unexpected(id.error());
  Value v = command("channel.chat");
  v.set("id", std::move(*id));
  v.set("on", Value(c.text("state") == "on"));
  return send(std::move(v));
}

Outcome channel_password(const cli::Command& c, const AdminTarget& target, const Context&) {
  auto id = channel_of(target, c, "id");
  if (!id) return unexpected(id.error());
  Value v = command("channel.password");
  v.set("id", std::move(*id));
  v.set("password", text_or_null(c.opt_text("password")));
  return send(std::move(v));
}

Outcome channel_min_role(const cli::Command& c, const AdminTarget& target, const Context&) {
  auto id = channel_of(target, c, "id");
  if (!id) return unexpected(id.error());
  Value v = command("channel.min_role");
  v.set("id", std::move(*id));
  v.set("role", num(c.num("role")));
  return send(std::move(v));
}

Outcome blackbox(const cli::Command& c, const AdminTarget&, const Context&) {
  if (c.flag("verify")) return send(command("blackbox.verify"));
  Value v = command("blackbox.list");
  v.set("after", num(c.num("after")));
  return send(std::move(v));
}

Outcome log_tail(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("log.tail");
  v.set("after", num(c.num("after")));
  return send(std::move(v));
}

Outcome kick(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("user.kick");
  v.set("session", num(c.num("session")));
  v.set("reason", Value(c.text("reason")));
  return send(std::move(v));
}

Outcome move(const cli::Command& c, const AdminTarget& target, const Context&) {
  auto channel = channel_of(target, c, "channel");
  if (!channel) return unexpected(channel.error());
  Value v = command("user.move");
  v.set("session", num(c.num("session")));
  v.set("channel", std::move(*channel));
  return send(std::move(v));
}

Outcome password(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("password.set");
  v.set("password", text_or_null(c.opt_text("password")));
  v.set("logout_all", Value(c.flag("logout_all")));
  return send(std::move(v));
}

Outcome rename(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("server.rename");
  v.set("name", Value(c.text("name")));
  return send(std::move(v));
}

// The version of the server list's terms that --accept-terms accepts.
constexpr std::string_view kTermsVersion = "2026-10-29";

Outcome listing(const cli::Command& c, const AdminTarget&, const Context&) {
  auto mode = c.opt_text("mode");
  if (!mode) return send(command("status"));
  bool terms = c.flag("accept_terms");
  Value v = command("server.listing");
  v.set("mode", Value(*mode));
  v.set("description", Value(c.text("description")));
  v.set("contact", Value(c.text("contact")));
  v.set("lang", Value(c.text("lang")));
  v.set("server_lang", Value(c.text("server_lang")));
  v.set("terms", Value(terms));
  v.set("terms_version", Value(terms ? kTermsVersion : std::string_view()));
  return send(std::move(v));
}

Outcome public_host(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("server.public_host");
  v.set("host", Value(c.opt_text("host").value_or("")));
  return send(std::move(v));
}

Outcome channel_add(const cli::Command& c, const AdminTarget&, const Context&) {
  Value v = command("channel.create");
  v.set("name", Value(c.text("name")));
  v.set("parent", num(c.num("parent")));
  return send(std::move(v));
}

Outcome channel_rename(const cli::Command& c, const AdminTarget& target, const Context&) {
  auto id = channel_of(target, c, "id");
  if (!id) return unexpected(id.error());
  Value v = command("channel.rename");
  v.set("id", std::move(*id));
  v.set("name", Value(c.text("name")));
  return send(std::move(v));
}

Outcome channel_delete(const cli::Command& c, const AdminTarget& target, const Context&) {
  auto id = channel_of(target, c, "id");
  if (!id) return unexpected(id.error());
  Value v = command("channel.delete");
  v.set("id", std::move(*id));
  return send(std::move(v));
}

struct Row {
  std::string_view name;
  Builder build;
};

// The subcommand → command table; update, port, mcp, service and secure are
// the entry point's.
const Row kRows[] = {
    {"status", bare<"status">},
    {"users", bare<"users.list">},
    {"channels", bare<"channels.list">},
    {"access", [](const cli::Command& c, const AdminTarget&, const Context&) { return person_query("access.list", c); }},
    {"role", [](const cli::Command& c, const AdminTarget&, const Context&) { return session_role("user.role", c); }},
    {"roles", bare<"roles.list">},
    {"role-create", role_create},
    {"role-update", role_update},
    {"rank-rights", rank_rights},
    {"rights", rights},
    {"invite", invite},
    {"invites", bare<"invites.list">},
    {"announce", announce},
    {"invite-revoke", [](const cli::Command& c, const AdminTarget&, const Context&) { return signed_id("invite.revoke", c); }},
    {"export", export_setup},
    {"import", import_setup},
    {"role-delete", [](const cli::Command& c, const AdminTarget&, const Context&) { return unsigned_id("role.delete", c); }},
    {"custom-role", custom_role},
    {"medals", [](const cli::Command& c, const AdminTarget&, const Context&) { return person_query("medals.list", c); }},
    {"medal", medal},
    {"medal-take", [](const cli::Command& c, const AdminTarget&, const Context&) { return unsigned_id("medal.take", c); }},
    {"channel-roles", channel_roles},
    {"admit", [](const cli::Command& c, const AdminTarget&, const Context&) { return session_role("user.admit", c); }},
    {"ban", ban},
    {"bans", bare<"bans.list">},
    {"unban", [](const cli::Command& c, const AdminTarget&, const Context&) { return signed_id("ban.remove", c); }},
    {"admit-required", [](const cli::Command& c, const AdminTarget&, const Context&) { return on_state("server.admit_required", c); }},
    {"max-users", max_users},
    {"report", report},
    {"report-problem", report_problem},
    {"key-transfer", key_transfer},
    {"channel-chat", channel_chat},
    {"channel-password", channel_password},
    {"channel-min-role", channel_min_role},
    {"blackbox", blackbox},
    {"log", log_tail},
    {"kick", kick},
    {"move", move},
    {"password", password},
    {"rename", rename},
    {"listing", listing},
    {"public-host", public_host},
    {"channel-add", channel_add},
    {"channel-rename", channel_rename},
    {"channel-delete", channel_delete},
    {"stop", bare<"server.stop">},
    {"restart", bare<"server.restart">},
};

std::string normalised(std::string_view text) {
  std::string joined;
  while (true) {
    auto slash = text.find('/');
    auto piece = trim_white_space(text.substr(0, slash));
    if (!piece.empty()) {
      if (!joined.empty()) joined += "/";
      joined += piece;
    }
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return text::lower(joined);
}

std::optional<std::uint32_t> small_id(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == Value::Kind::u64 && v->as_u64() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->as_u64());
  if (v->kind() == Value::Kind::i64 && v->as_i64() >= 0 && v->as_i64() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->as_i64());
  return std::nullopt;
}

std::optional<std::uint64_t> whole(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == Value::Kind::u64) return v->as_u64();
  if (v->kind() == Value::Kind::i64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
  return std::nullopt;
}

}  // namespace

bool answer_ok(const Value& answer) {
  const Value* ok = answer.is_object() ? answer.find("ok") : nullptr;
  return ok && ok->is_bool() && ok->as_bool();
}

Value answer_data(const Value& answer) {
  const Value* data = answer.is_object() ? answer.find("data") : nullptr;
  return data ? *data : Value(nullptr);
}

std::string answer_error(const Value& answer) {
  const Value* m = answer.is_object() ? answer.find("message") : nullptr;
  return m && m->is_string() ? m->as_string() : std::string("refused");
}

std::span<const std::string_view> right_names() { return kRights; }

void apply_rights(Value& role, const std::optional<std::string>& color, const std::vector<std::string>& add,
                  const std::vector<std::string>& remove) {
  if (color) role.set("color", Value(*color));
  std::vector<std::string> list;
  if (const Value* r = role.find("rights"); r && r->is_array())
    for (const auto& e : r->as_array())
      if (e.is_string()) list.push_back(e.as_string());
  std::erase_if(list, [&](const std::string& s) { return std::find(remove.begin(), remove.end(), s) != remove.end(); });
  for (const auto& a : add)
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  Value out = Value::array();
  for (auto& s : list) out.push(Value(std::move(s)));
  role.set("rights", std::move(out));
}

std::uint64_t ban_until(std::uint64_t now, std::optional<std::uint64_t> days) {
  if (!days) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (*days > (kMax - now) / 86400) return kMax;
  return now + *days * 86400;
}

std::vector<ChannelPath> channel_paths(const Value& list) {
  std::vector<ChannelPath> out;
  if (!list.is_array()) return out;
  const auto& items = list.as_array();
  auto name_of = [](const Value& item) {
    const Value* n = item.find("name");
    return n && n->is_string() ? n->as_string() : std::string();
  };
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto id = small_id(item.find("id"));
    if (!id) continue;
    std::vector<std::string> names{name_of(item)};
    auto parent = whole(item.find("parent"));
    while (parent && *parent != 0 && names.size() < 8) {
      const Value* found = nullptr;
      for (const auto& other : items)
        if (other.is_object() && whole(other.find("id")) == parent) {
          found = &other;
          break;
        }
      if (!found) break;
      names.insert(names.begin(), name_of(*found));
      parent = whole(found->find("parent"));
    }
    std::string path;
    for (const auto& n : names) path += (path.empty() ? "" : "/") + n;
    out.push_back({*id, std::move(path)});
  }
  return out;
}

expected<std::uint32_t, std::string> resolve_channel(const AdminTarget& target, std::string_view text) {
  auto trimmed = trim_white_space(text);
  if (auto n = cli::parse_unsigned(trimmed, cli::Type::u32)) return static_cast<std::uint32_t>(*n);
  auto answer = target(command("channels.list"));
  if (!answer) return unexpected(answer.error());
  if (!answer_ok(*answer)) return unexpected(answer_error(*answer));
  auto want = normalised(text);
  if (want.empty()) return unexpected(std::string("give a channel number, name or path (see `channels`)"));
  if (want == "lobby" || want == "entree" || want == "entrée" || want == "entrada") return 1u;
  auto paths = channel_paths(answer_data(*answer));
  for (const auto& p : paths)
    if (normalised(p.path) == want) return p.id;
  std::vector<const ChannelPath*> tails;
  for (const auto& p : paths) {
    auto n = normalised(p.path);
    if (n.size() > want.size() && n.ends_with(want) && n[n.size() - want.size() - 1] == '/') tails.push_back(&p);
  }
  auto quoted = "\"" + std::string(trimmed) + "\"";
  if (tails.empty()) return unexpected("no channel called " + quoted + " (see `channels`)");
  if (tails.size() == 1) return tails[0]->id;
  std::string list;
  for (const auto* p : tails) list += (list.empty() ? "" : ", ") + std::to_string(p->id) + " " + p->path;
  return unexpected(quoted + " matches more than one channel: " + list + "; use the number or the full path");
}

Context default_context(std::ostream& out) {
  Context cx;
  cx.out = &out;
  cx.clock = korvan::system_clock();
  cx.own_server_dir = paths::server_data_dir();
  return cx;
}

expected<int, std::string> run_subcommand(const cli::Args& args, const AdminTarget& target, const Context& cx) {
  if (!args.command) return 0;
  const cli::Command& c = *args.command;
  const Row* row = nullptr;
  for (const auto& r : kRows)
    if (r.name == c.name()) row = &r;
  if (!row) return 0;
  auto built = row->build(c, target, cx);
  if (!built) return unexpected(built.error());
  if (!*built) return 0;
  auto answer = target(**built);
  if (!answer) return unexpected(answer.error());
  if (args.json) *cx.out << json::to_string(*answer, {true, 2}) << "\n";
  if (!answer_ok(*answer)) return unexpected(answer_error(*answer));
  auto data = answer_data(*answer);
  if (!args.json) print_answer(&c, data, *cx.out, cx.print);
  const auto* intact = data.is_object() ? data.find("ok") : nullptr;
  if (c.name() == "blackbox" && c.flag("verify") && !(intact && intact->is_bool() && intact->as_bool())) return 1;
  return 0;
}

}  // namespace korvan::main
