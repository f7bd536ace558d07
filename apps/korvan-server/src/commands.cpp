/*
 * Turns a parsed subcommand into at most one admin command, sends it through the AdminTarget it is
 * handed and reports the answer. run_subcommand drives this: builder_of picks a builder, the
 * builder returns a JSON command, nothing, or an error text, and a returned command goes to the
 * target and has its answer printed. Some builders query the target themselves first, to look up a
 * role, a rank or a channel, so one subcommand can cost more than one request. Most subcommands
 * need no code of their own, since from_arguments fills the command's keys from the argument
 * table. State is passed in through Context: the output stream, the clock and the directory of the
 * user's own server.
 */
#include "commands.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "korvan/base/encoding.hpp"
#include "korvan/base/files.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/admin/command_args.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/setup/csv.hpp"
#include "korvan/server/setup/document.hpp"
#include "korvan/server/setup/files.hpp"

namespace korvan::main {

namespace {

using json::Value;
using admin::Command;
using Outcome = expected<std::optional<Value>, std::string>;
using Builder = Outcome (*)(const cli::Command&, const AdminTarget&, const Context&);

// The order here is the order in which `rights` prints them; right_names() hands out the same
// list.
constexpr std::string_view kRights[] = {
    "switch_channel", "temp_channels", "enter_locked", "skip_password", "speak",   "whisper",  "priority_speaker",
    "images",         "move",          "kick",         "ban",           "admit",   "invite",   "move_in_own",
    "give_rank",      "give_custom",   "medals",       "bot",           "administer"};

// The command object as the server reads it back.
template <class T>
Value request(T args) {
  // Going through Command's own serialiser means that a builder fills a typed struct and never
  // spells a key name.
  return Command(Command::Variant(std::move(args))).to_json();
}

// A filled optional tells run_subcommand to send the command. A builder that has already done its
// work returns an empty optional instead, and a failure is an error text.
template <class T>
Outcome send(T args) {
  return std::optional<Value>(request(std::move(args)));
}

// A plain narrowing that would keep only the low 32 bits of a larger value, so the range has to be
// settled before the call.
std::uint32_t u32(std::uint64_t n) { return static_cast<std::uint32_t>(n); }

// "roles.list" read without looking at "ok"; the element of `list` whose id is `id`.
expected<Value, std::string> listed(const AdminTarget& target, std::string_view list, std::uint64_t id,
                                    std::string_view none) {
  // Only a failed call to the target is passed on as its own error. An answer without the list, or
  // with a list lacking the id, ends in the text of `none`.
  auto answer = target(request(Command::Roles{}));
  if (!answer) return unexpected(answer.error());
  Value data = answer_data(*answer);
  if (const Value* items = data.is_object() ? data.find(list) : nullptr; items && items->is_array())
    for (const auto& item : items->as_array()) {
      const Value* item_id = item.is_object() ? item.find("id") : nullptr;
      // A JSON whole number may be held as unsigned or as signed, so both kinds are compared. The
      // sign is tested before the cast, otherwise a negative id would turn into a huge positive
      // one.
      if (item_id && item_id->kind() == Value::Kind::u64 && item_id->as_u64() == id) return item;
      if (item_id && item_id->kind() == Value::Kind::i64 && item_id->as_i64() >= 0 &&
          static_cast<std::uint64_t>(item_id->as_i64()) == id)
        return item;
    }
  return unexpected(std::string(none));
}

// The role with the options' color and rights, read as the server reads it
// (an unknown right is refused here).
expected<server::records::CustomRole, std::string> edited_role(const Value& role, const cli::Command& c,
                                                               const std::optional<std::string>& name) {
  // The role is read twice. This first pass turns the input, which is an empty object for
  // role_create, into a full record that is written out again as JSON for apply_rights to edit;
  // the second pass checks the result of that edit.
  auto read = server::records::CustomRole::from_content(role);
  if (!read) return unexpected(read.error().text());
  Value rights = json::to_value(*read, json::Layout::answer);
  apply_rights(rights, c.opt_text("color"), c.texts("add"), c.texts("remove"));
  read = server::records::CustomRole::from_content(rights);
  if (!read) return unexpected(read.error().text());
  if (name) read->name = *name;
  return std::move(*read);
}

Outcome role_create(const cli::Command& c, const AdminTarget&, const Context&) {
  auto role = edited_role(Value::object(), c, c.text("name"));
  if (!role) return unexpected(role.error());
  return send(Command::RoleCreate{std::move(*role)});
}

// The role's present state is fetched first and the options are laid over it, because the whole
// role is sent and not a difference. Without the lookup, a name, color or right that the user did
// not mention would be lost.
Outcome role_update(const cli::Command& c, const AdminTarget& target, const Context&) {
  auto listed_role = listed(target, "custom", c.num("id"), "no such role");
  if (!listed_role) return unexpected(listed_role.error());
  auto role = edited_role(*listed_role, c, c.opt_text("name"));
  if (!role) return unexpected(role.error());
  return send(Command::RoleUpdate{std::move(*role)});
}

// Works in two ways: without --add and --remove it prints the rank's rights on one line, such as
// "Officer: speak, kick", and sends nothing; with either of them it sends the complete new list.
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
  // Only the rights are copied into the working object, since apply_rights needs no other key when
  // no color is given. A rank without a rights list starts from an empty one.
  Value edited = Value::object();
  if (rights) edited.set("rights", *rights);
  apply_rights(edited, std::nullopt, c.texts("add"), c.texts("remove"));
  std::vector<std::string> names;
  // The lookup needs no null check and the elements no type check: apply_rights has just set
  // "rights" to an array made of strings only.
  for (const auto& r : edited.find("rights")->as_array()) names.push_back(r.as_string());
  Command::RoleEdit edit;
  edit.role = u32(c.num("rank"));
  edit.rights = std::move(names);
  return send(std::move(edit));
}

Outcome rights(const cli::Command&, const AdminTarget&, const Context& cx) {
  for (auto r : kRights) *cx.out << r << "\n";
  return std::optional<Value>();
}

// A file name on disk need not be valid UTF-8, while the stem goes on into names and texts, so
// such a stem is replaced by the fallback.
std::string stem_of(const std::filesystem::path& file, std::string_view otherwise) {
  auto stem = file.stem().string();
  return valid_utf8(stem) ? stem : std::string(otherwise);
}

Outcome export_setup(const cli::Command& c, const AdminTarget& target, const Context& cx) {
  const std::filesystem::path file = c.text("file");
  auto kind = exchange::file_kind(file.string());
  // The file name is judged before the server is asked, so a wrong extension costs no request.
  if (!kind) return unexpected(std::string("use a .xlsx, .csv or .json file name"));
  auto answer = target(request(Command::SetupExport{}));
  if (!answer) return unexpected(answer.error());
  if (!answer_ok(*answer)) return unexpected(answer_error(*answer));
  auto setup = exchange::setup_from_value(answer_data(*answer));
  if (!setup) return unexpected(setup.error().text());
  auto folder = file.parent_path();
  // One export may give several files, all placed in the folder of the given path. Each is written
  // atomically but the group is not: when a later one fails, those already reported as written
  // stay.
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
  // The parts are looked for only when the named .csv does not exist itself; an existing file is
  // always read as it is.
  std::vector<exchange::Sheet> parts;
  if (kind == exchange::FileKind::Csv && !std::filesystem::exists(file))
    for (const auto& name : exchange::csv_part_names(stem_of(file, "setup"))) {
      auto bytes = files::read_file(file.parent_path() / name);
      // A part that cannot be read is skipped, so a setup may come from some of its parts. A part
      // that is read but is not valid CSV stops the import, with its name in the error.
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
  // Also reached when no part was found, in which case the read fails and the error is about the
  // file the user named.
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
  return send(Command::SetupImport{.setup = std::move(*setup), .dry_run = c.flag("dry_run")});
}

Outcome custom_role(const cli::Command& c, const AdminTarget&, const Context&) {
  // The command carries the wanted state, so --off is inverted: without the flag `on` is true and
  // the role is given.
  return send(Command::UserCustomRole{.session = u32(c.num("session")), .role = u32(c.num("role")), .on = !c.flag("off")});
}

Outcome medal(const cli::Command& c, const AdminTarget&, const Context&) {
  Command::MedalGive m;
  m.title = c.text("title");
  m.icon = c.text("icon");
  m.event = c.text("event");
  const auto& who = c.text("who");
  // Text that parses as a 32-bit number is taken as a session, so "12" means session 12. Anything
  // else is passed on unchanged as a fingerprint.
  if (auto session = cli::parse_unsigned(trim_white_space(who), cli::Type::u32))
    m.session = u32(*session);
  else
    m.fingerprint = who;
  return send(std::move(m));
}

Outcome report(const cli::Command& c, const AdminTarget&, const Context&) {
  Command::Report r;
  // --day wins when both flags are set; with neither, the period is "session".
  r.period = c.flag("day") ? "day" : c.flag("today") ? "today" : "session";
  return send(std::move(r));
}

Outcome key_transfer(const cli::Command&, const AdminTarget&, const Context& cx) {
  // The key is read from the local directory in the context, not from the target; the target is
  // the server that receives it.
  auto id = identity::load_server_key(cx.own_server_dir);
  if (!id) return unexpected(std::string("no server key of your own standalone server or app on this PC"));
  auto seed = id->secret();
  // The encoding has to come before the wipe of the local array that follows. explicit_bzero is
  // used there because a compiler may drop a plain memset on memory that is not read again.
  Command::KeyImport k{.seed = to_base64(ByteSpan(seed.data(), seed.size()), true)};
  ::explicit_bzero(seed.data(), seed.size());
  return send(std::move(k));
}

Outcome blackbox(const cli::Command& c, const AdminTarget&, const Context&) {
  // With --verify the value of `after` is not used. run_subcommand looks at the same flag to
  // choose its return value.
  if (c.flag("verify")) return send(Command::BlackboxVerify{});
  return send(Command::BlackboxList{.after = c.num("after")});
}

// The version of the server list's terms that --accept-terms accepts.
constexpr std::string_view kTermsVersion = "2026-10-29";

Outcome listing(const cli::Command& c, const AdminTarget&, const Context&) {
  auto mode = c.opt_text("mode");
  // Without a mode nothing is changed: the server's status is asked for instead.
  if (!mode) return send(Command::Status{});
  // The version goes along only with an acceptance; otherwise terms_version is sent empty.
  bool terms = c.flag("accept_terms");
  return send(Command::ListingSet{.mode = *mode,
                                  .description = c.text("description"),
                                  .contact = c.text("contact"),
                                  .lang = c.text("lang"),
                                  .terms = terms,
                                  .terms_version = std::string(terms ? kTermsVersion : std::string_view()),
                                  .server_lang = c.text("server_lang")});
}

// The parent as the other channel subcommands take a channel: a number, a
// name or a path; "Games/Quake" adds Quake under Games.
Outcome channel_add(const cli::Command& c, const AdminTarget& target, const Context&) {
  std::string name = c.text("name");
  std::string parent = c.text("parent");
  // The split is at the last slash, so "Games/Quake/Arena" puts Arena under the path
  // "Games/Quake".
  if (auto slash = name.rfind('/'); slash != std::string::npos) {
    // "0" stands for no parent given; any other value next to a path in the name would name two
    // parents.
    if (trim_white_space(parent) != "0")
      return unexpected(std::string("give the parent in the name or with --parent, not both"));
    // The parent must be cut out before `name` is overwritten, since `slash` is a position in the
    // old text. A name such as "/Quake" leaves the parent empty, which resolve_channel refuses.
    parent = name.substr(0, slash);
    name = std::string(trim_white_space(std::string_view(name).substr(slash + 1)));
  }
  auto id = resolve_channel(target, parent);
  if (!id) return unexpected(id.error());
  return send(Command::ChannelCreate{.name = std::move(name), .parent = *id});
}

// The command a subcommand names, its arguments the command's keys of the
// same names: channels looked up first, on and off as booleans, days as the
// time they end. An argument the command lacks is a fault of the table,
// refused before anything is sent.
Outcome from_arguments(const cli::Command& c, const AdminTarget& target, const Context& cx) {
  const auto& sub = c.sub();
  auto method = server::records::command_tag::from_str(sub.command);
  if (!method) return unexpected(method.error().text());
  const auto keys = admin::argument_keys(*method);
  auto command = Value::object();
  command.set("cmd", Value(sub.command));
  // The branches below are tried in order and the first match decides. The on/off test has to
  // stand before the text branch, or the command would carry the string "on" where a boolean is
  // meant.
  for (const auto& a : sub.args) {
    const std::string key(a.field);
    if (std::find(keys.begin(), keys.end(), a.field) == keys.end())
      return unexpected(std::string(sub.command) + " has no key " + key);
    if (a.channel) {
      auto id = resolve_channel(target, c.text(a.field));
      if (!id) return unexpected(id.error());
      command.set(key, Value(*id));
    } else if (a.kind == cli::Kind::flag) {
      command.set(key, Value(c.flag(a.field)));
    } else if (a.kind == cli::Kind::list) {
      auto list = Value::array();
      if (a.type == cli::Type::text)
        for (const auto& t : c.texts(a.field)) list.push(Value(t));
      else
        for (auto n : c.nums(a.field)) list.push(Value(static_cast<unsigned long long>(n)));
      command.set(key, std::move(list));
    } else if (a.type == cli::Type::i64) {
      command.set(key, Value(static_cast<long long>(c.signed_num(a.field))));
    } else if (std::ranges::equal(a.choices, std::array<std::string_view, 2>{"on", "off"})) {
      // Reached only when the choices are exactly "on" and "off" in that order; the pair the other
      // way round would be sent as text.
      command.set(key, Value(c.text(a.field) == "on"));
    } else if (a.type == cli::Type::text || a.type == cli::Type::path) {
      // A required or defaulted argument always sets its key. An optional one that was not given
      // leaves the key out, so the command's own reading decides what its absence means.
      if (a.kind != cli::Kind::optional)
        command.set(key, Value(c.text(a.field)));
      else if (auto t = c.opt_text(a.field))
        command.set(key, Value(*t));
    } else if (a.kind != cli::Kind::optional) {
      command.set(key, Value(static_cast<unsigned long long>(c.num(a.field))));
    } else if (auto n = c.opt_num(a.field)) {
      // days_from_now is looked at only here, for optional numbers. With the clock at 1000, 7 days
      // become 1000 + 7 * 86400 = 605800.
      const auto value = a.days_from_now ? ban_until(cx.clock->unix_seconds(), n) : *n;
      command.set(key, Value(static_cast<unsigned long long>(value)));
    }
  }
  // Reading the object into a Command and writing it out again checks the values before sending
  // and gives the same form as request() does.
  auto read = Command::from_json_value(command);
  if (!read) return unexpected(read.error().text());
  return std::optional<Value>(read->to_json());
}

struct Row {
  std::string_view name;
  Builder build;
};

// The subcommands that build their commands themselves; the others that name
// a command send it from their arguments. update, port, mcp, service and
// secure are the entry point's.
const Row kOwnBuilders[] = {
    {"role-create", role_create},
    {"role-update", role_update},
    {"rank-rights", rank_rights},
    {"rights", rights},
    {"export", export_setup},
    {"import", import_setup},
    {"custom-role", custom_role},
    {"medal", medal},
    {"report", report},
    {"key-transfer", key_transfer},
    {"blackbox", blackbox},
    {"listing", listing},
    {"channel-add", channel_add},
};

// These names yield no builder even if their table row names a command, so from_arguments never
// takes them.
constexpr std::string_view kEntryPoints[] = {"update", "port", "mcp", "service", "secure"};

// The builder of a subcommand, or none for the entry point's own.
Builder builder_of(const cli::Sub& sub) {
  // Own builders are matched first, so a subcommand such as `rights` works without naming a
  // command in the table.
  for (const auto& r : kOwnBuilders)
    if (r.name == sub.name) return r.build;
  if (sub.command.empty() || std::ranges::find(kEntryPoints, sub.name) != std::end(kEntryPoints)) return nullptr;
  return from_arguments;
}

// Brings a path into the form used for comparing: pieces trimmed, empty pieces dropped, all in
// lower case. " Games // Quake " becomes "games/quake", and a text of only slashes and spaces
// becomes empty.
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

// Gives nothing for a missing, negative or non-integer value, and for one above 4294967295, rather
// than cutting it down to a different channel's number.
std::optional<std::uint32_t> small_id(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == Value::Kind::u64 && v->as_u64() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->as_u64());
  if (v->kind() == Value::Kind::i64 && v->as_i64() >= 0 && v->as_i64() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->as_i64());
  return std::nullopt;
}

// Like small_id but with the full 64-bit range; channel_paths uses it to follow parent links.
std::optional<std::uint64_t> whole(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == Value::Kind::u64) return v->as_u64();
  if (v->kind() == Value::Kind::i64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
  return std::nullopt;
}

}  // namespace

// A missing "ok", one that is not a boolean, or an answer that is not an object all count as
// refused.
bool answer_ok(const Value& answer) {
  const Value* ok = answer.is_object() ? answer.find("ok") : nullptr;
  return ok && ok->is_bool() && ok->as_bool();
}

// Returns a JSON null when there is no data, so callers test the kind of the result before
// searching it.
Value answer_data(const Value& answer) {
  const Value* data = answer.is_object() ? answer.find("data") : nullptr;
  return data ? *data : Value(nullptr);
}

std::string answer_error(const Value& answer) {
  const Value* m = answer.is_object() ? answer.find("message") : nullptr;
  return m && m->is_string() ? m->as_string() : std::string("refused");
}

std::span<const std::string_view> right_names() { return kRights; }

// Removal runs before addition, so a name in both lists ends up present. From speak, kick with
// kick removed and speak, ban added comes speak, ban: the old order is kept and no second speak is
// added. Names are not checked here; edited_role does that by reading the role again.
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

// No number of days gives 0, while 0 days gives `now`, so the two stay distinct.
std::uint64_t ban_until(std::uint64_t now, std::optional<std::uint64_t> days) {
  if (!days) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested by division before multiplying, because the unsigned product would wrap round to a
  // small time. A span too long to represent becomes the largest value instead.
  if (*days > (kMax - now) / 86400) return kMax;
  return now + *days * 86400;
}

// Builds each channel's full path by climbing its parent links. With Quake (id 5, parent 2) and
// Games (id 2, parent 0), channel 5 gets "Games/Quake". Entries without a usable id are left out.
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
    // The limit of 8 names also ends the climb when parent links form a circle.
    while (parent && *parent != 0 && names.size() < 8) {
      const Value* found = nullptr;
      for (const auto& other : items)
        if (other.is_object() && whole(other.find("id")) == parent) {
          found = &other;
          break;
        }
      // A parent that is not in the list ends the climb, and the path starts at the topmost
      // channel found.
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
  // A number is returned without asking the server, so whether that channel exists is not checked
  // here. This also lets "0" through as a parent for channel_add.
  if (auto n = cli::parse_unsigned(trimmed, cli::Type::u32)) return static_cast<std::uint32_t>(*n);
  auto answer = target(request(Command::Channels{}));
  if (!answer) return unexpected(answer.error());
  if (!answer_ok(*answer)) return unexpected(answer_error(*answer));
  auto want = normalised(text);
  if (want.empty()) return unexpected(std::string("give a channel number, name or path (see `channels`)"));
  // These words mean channel 1 and are compared before the paths, so a top-level channel of the
  // same name elsewhere is reached by its number.
  if (want == "lobby" || want == "entree" || want == "entrée" || want == "entrada") return 1u;
  auto paths = channel_paths(answer_data(*answer));
  // A full path wins over partial matches, so a top-level "Quake" is found even when "Games/Quake"
  // exists too.
  for (const auto& p : paths)
    if (normalised(p.path) == want) return p.id;
  std::vector<const ChannelPath*> tails;
  for (const auto& p : paths) {
    // The character before the match must be a slash: "quake" fits "games/quake" but not
    // "games/oldquake". The size test has to come first, as the unsigned index would wrap for a
    // shorter path. `tails` points into `paths`, which must stay unchanged until the end.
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

// Tells the kinds apart by comparing the builder's function pointer, so it follows the same choice
// that run_subcommand makes.
Sending sending(const cli::Sub& sub) {
  auto build = builder_of(sub);
  return !build ? Sending::entry_point : build == from_arguments ? Sending::arguments : Sending::own;
}

Context default_context(std::ostream& out) {
  Context cx;
  // Only the address is kept, so the stream must outlive the context.
  cx.out = &out;
  cx.clock = korvan::system_clock();
  cx.own_server_dir = paths::server_data_dir();
  return cx;
}

expected<int, std::string> run_subcommand(const cli::Args& args, const AdminTarget& target, const Context& cx) {
  if (!args.command) return 0;
  const cli::Command& c = *args.command;
  auto build = builder_of(c.sub());
  // Nothing has been done for the entry point's subcommands when this returns 0; the caller has to
  // handle them itself.
  if (!build) return 0;
  auto built = build(c, target, cx);
  if (!built) return unexpected(built.error());
  // The builder has finished the work locally, as `rights` and `export` do, and there is nothing
  // to send.
  if (!*built) return 0;
  auto answer = target(**built);
  if (!answer) return unexpected(answer.error());
  // Printed before the check for refusal, so with --json a refused answer is shown in full as well
  // as returned as an error.
  if (args.json) *cx.out << json::to_string(*answer, {true, 2}) << "\n";
  if (!answer_ok(*answer)) return unexpected(answer_error(*answer));
  auto data = answer_data(*answer);
  if (!args.json) print_answer(&c, data, *cx.out, cx.print);
  // This "ok" lies inside the data and is separate from the answer's own: the request can succeed
  // while the verification reports a failure. For `blackbox --verify` anything but true here gives
  // 1.
  const auto* intact = data.is_object() ? data.find("ok") : nullptr;
  if (c.name() == "blackbox" && c.flag("verify") && !(intact && intact->is_bool() && intact->as_bool())) return 1;
  return 0;
}

}  // namespace korvan::main
