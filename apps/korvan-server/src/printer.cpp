#include "printer.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/table.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/platform/process.hpp"
#include "korvan/server/core/text.hpp"

namespace korvan::main {

namespace {

using json::Value;

const Value* field(const Value* v, std::string_view name) { return v ? v->find(name) : nullptr; }

std::string text(const Value* f) { return text_or_dash(f); }
std::string jtext(const Value* f) { return f ? json::compact(*f) : std::string("null"); }
bool truth(const Value* f) { return f && f->is_bool() && f->as_bool(); }
std::uint64_t count(const Value* f) {
  if (f && f->kind() == Value::Kind::u64) return f->as_u64();
  if (f && f->kind() == Value::Kind::i64 && f->as_i64() >= 0) return static_cast<std::uint64_t>(f->as_i64());
  return 0;
}
const json::Array& list(const Value* f) {
  static const json::Array kEmpty;
  return f && f->is_array() ? f->as_array() : kEmpty;
}

std::string left(std::string s, std::size_t width) {
  auto n = text::char_count(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}
std::string right(std::string s, std::size_t width) {
  auto n = text::char_count(s);
  return n < width ? std::string(width - n, ' ') + s : s;
}

std::string rank_name(const Value* f) {
  switch (count(f)) {
    case 1: return "Player";
    case 2: return "Game Master";
    case 3: return "Final Boss";
    default: return "Spectator";
  }
}

void status(const Value& d, std::ostream& out) {
  out << text(field(&d, "name")) << " - Korvan server " << text(field(&d, "version")) << "\n";
  out << "Network address: " << text(field(&d, "lan_address")) << "\n";
  out << "Port:            UDP " << jtext(field(&d, "port")) << "\n";
  if (const Value* p = field(&d, "public_address"); p && p->is_string())
    out << "Internet:        " << p->as_string() << ":" << jtext(field(&d, "port")) << "\n";
  if (const Value* w = field(&d, "web_link"); w && w->is_string())
    out << "Browser link (your network): " << w->as_string() << "\n";
  if (const Value* w = field(&d, "internet_link"); w && w->is_string())
    out << "Browser link (internet):     " << w->as_string() << "\n";
  out << "Fingerprint:     " << text(field(&d, "fingerprint")) << "\n";
  out << "Password:        " << (truth(field(&d, "password")) ? "yes" : "no") << "\n";
  out << "Online:          " << jtext(field(&d, "users")) << "\n";
  auto u = count(field(&d, "uptime_s"));
  out << "Running for:     ";
  if (u < 60)
    out << u << " s\n";
  else if (u >= 3600)
    out << u / 3600 << " h " << (u % 3600) / 60 << " min\n";
  else
    out << u / 60 << " min\n";
}

void users(const Value& d, std::ostream& out) {
  const auto& people = list(&d);
  if (people.empty()) {
    out << "Nobody is connected.\n";
    return;
  }
  for (const auto& p : people) {
    const Value* loss = field(&p, "loss_permille");
    double permille = loss && loss->is_number() ? loss->number() : 0.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", permille / 10.0);
    out << right(jtext(field(&p, "session")), 4) << "  " << left(text(field(&p, "name")), 24) << " "
        << left(text(field(&p, "channel_name")), 24) << " " << right(jtext(field(&p, "ping_ms")), 4) << " ms "
        << right(buf, 5) << "% loss  " << text(field(&p, "ip")) << (truth(field(&p, "browser")) ? "  (browser)" : "")
        << "\n";
  }
}

bool is_count(const Value* f) {
  return f && (f->kind() == Value::Kind::u64 || (f->kind() == Value::Kind::i64 && f->as_i64() >= 0));
}

void channels(const Value& d, std::ostream& out) {
  const auto& items = list(&d);
  for (const auto& c : items) {
    int depth = 0;
    const Value* parent = field(&c, "parent");
    if (is_count(parent) && count(parent) != 0) {
      depth = 1;
      auto wanted = count(parent);
      while (depth < 8) {
        const Value* found = nullptr;
        for (const auto& o : items)
          if (is_count(field(&o, "id")) && count(field(&o, "id")) == wanted) {
            found = &o;
            break;
          }
        if (!found) break;
        const Value* up = field(found, "parent");
        if (!is_count(up) || count(up) == 0) break;
        ++depth;
        wanted = count(up);
      }
    }
    out << right(jtext(field(&c, "id")), 4) << "  " << std::string(2 * depth, ' ') << text(field(&c, "name"))
        << (truth(field(&c, "temporary")) ? " [temporary]" : "") << "  (" << jtext(field(&c, "users")) << ")\n";
  }
}

void access(const Value& d, std::ostream& out) {
  const Value* custom = field(&d, "custom");
  if (const Value* person = field(&d, "person"); person && person->is_object()) {
    auto names = role_names(field(person, "custom_roles"), custom);
    out << text(field(person, "name")) << " (" << rank_name(field(person, "role"))
        << (names.empty() ? "" : ", " + names) << ")"
        << (truth(field(person, "enter_locked")) ? ": may enter every closed channel" : "") << "\n";
  }
  bool any = false;
  for (const auto& c : list(field(&d, "channels"))) {
    if (!truth(field(&c, "closed"))) continue;
    any = true;
    std::string tags;
    auto tag = [&](const std::string& t) { tags += (tags.empty() ? "" : ", ") + t; };
    if (auto r = count(field(&c, "min_role")); r != 0) tag("from " + rank_name(field(&c, "min_role")));
    if (auto names = role_names(field(&c, "roles"), custom); !names.empty()) tag("only " + names);
    if (truth(field(&c, "has_password"))) tag("password");
    std::string entry_part;
    if (const Value* entry = field(&c, "entry")) {
      const Value* why = field(entry, "why");
      const Value* reason = field(why, "reason");
      std::string r = reason && reason->is_string() ? reason->as_string() : "";
      std::string because = r == "role"           ? "via " + role_names(field(why, "via"), custom)
                            : r == "open"         ? "rank"
                            : r == "enter_locked" ? "enter_locked right"
                            : r == "rank_too_low" ? "rank too low"
                                                  : "no role";
      entry_part = std::string("  ") + (truth(field(entry, "allowed")) ? "YES" : "no") + " (" + because +
                   (truth(field(entry, "password")) ? ", needs the password" : "") + ")";
    }
    out << right(jtext(field(&c, "id")), 4) << "  " << left(text(field(&c, "path")), 24) << "  " << tags
        << entry_part << "\n";
  }
  if (!any) out << "No closed channels.\n";
}

void roles(const Value& d, std::ostream& out) {
  for (const auto& r : list(field(&d, "roles")))
    out << jtext(field(&r, "id")) << "  " << left(text(field(&r, "name")), 14) << "  " << text(field(&r, "color"))
        << "\n";
  out << "\n";
  for (const auto& m : list(field(&d, "members")))
    out << jtext(field(&m, "role")) << "  " << left(text(field(&m, "name")), 20) << "  "
        << text(field(&m, "fingerprint")) << "\n";
  const Value* custom = field(&d, "custom");
  if (!list(custom).empty()) {
    out << "\nCustom roles:\n";
    for (const auto& c : list(custom)) {
      std::string rights;
      for (const auto& r : list(field(&c, "rights"))) rights += (rights.empty() ? "" : ", ") + text(&r);
      out << right(jtext(field(&c, "id")), 3) << "  " << left(text(field(&c, "name")), 20) << "  "
          << text(field(&c, "color")) << "  " << rights << "\n";
    }
  }
  for (const auto& t : list(field(&d, "tagged")))
    out << "     " << left(text(field(&t, "name")), 20) << "  " << role_names(field(&t, "roles"), custom) << "\n";
}

void invite(const Value& d, std::ostream& out) {
  out << "Invite " << jtext(field(&d, "id")) << " (code " << text(field(&d, "code")) << ")\n";
  for (auto [label, name] : {std::pair{"App, your network:     ", "app_link"},
                             std::pair{"Browser, your network: ", "link"},
                             std::pair{"App, internet:         ", "internet_app_link"},
                             std::pair{"Browser, internet:     ", "internet_link"}})
    if (const Value* l = field(&d, name); l && l->is_string() && !l->as_string().empty())
      out << label << l->as_string() << "\n";
  out << "The code is shown only now; the server keeps just a hash.\n";
}

void invites(const Value& d, std::ostream& out) {
  const auto& items = list(&d);
  if (items.empty()) {
    out << "No invites.\n";
    return;
  }
  for (const auto& i : items) {
    auto max = count(field(&i, "max_uses"));
    auto expires = count(field(&i, "expires_ms"));
    out << right(jtext(field(&i, "id")), 4) << "  " << text(field(&i, "hint")) << "...  rank "
        << jtext(field(&i, "rank")) << "  used " << jtext(field(&i, "uses")) << "/"
        << (max == 0 ? std::string("-") : std::to_string(max)) << "  "
        << (expires == 0 ? std::string("forever") : "until " + date_time_text(expires)) << "  "
        << text(field(&i, "note")) << "\n";
  }
}

void import_changes(const Value& d, std::ostream& out, bool dry_run) {
  const auto& changes = list(field(&d, "changes"));
  if (changes.empty()) {
    out << "Nothing to change: the server already matches the file.\n";
    return;
  }
  for (const auto& c : changes) {
    const Value* detail = field(&c, "detail");
    out << left(text(field(&c, "action")), 7) << " " << left(text(field(&c, "kind")), 8) << " "
        << text(field(&c, "name"))
        << (detail && detail->is_string() && !detail->as_string().empty() ? "  (" + detail->as_string() + ")" : "")
        << "\n";
  }
  if (dry_run)
    out << "\nDry run: nothing was changed. Run again without --dry-run to apply.\n";
  else
    out << "\n" << changes.size() << " change(s) applied.\n";
}

void medals(const Value& d, std::ostream& out) {
  const auto& items = list(&d);
  if (items.empty()) {
    out << "No medals.\n";
    return;
  }
  for (const auto& m : items) {
    const Value* event = field(&m, "event");
    std::string event_part;
    if (!(event && event->is_string() && event->as_string().empty())) event_part = " @ " + text(event);
    out << right(jtext(field(&m, "id")), 4) << "  " << left(text(field(&m, "name")), 20) << "  "
        << left(text(field(&m, "icon")), 10) << "  " << text(field(&m, "title")) << event_part << "  ("
        << date_text(count(field(&m, "date_ms"))) << ", from " << text(field(&m, "given_by")) << ")\n";
  }
}

void bans(const Value& d, std::ostream& out) {
  for (const auto& b : list(&d)) {
    auto until = count(field(&b, "until_ms"));
    const Value* ip = field(&b, "ip");
    out << right(jtext(field(&b, "id")), 4) << "  " << left(text(field(&b, "name")), 20) << "  "
        << left(until == 0 ? std::string("forever") : date_time_text(until), 12) << "  "
        << (ip && ip->is_string() ? "key + " + ip->as_string() : std::string("key")) << "  "
        << text(field(&b, "reason")) << "\n";
  }
}

std::string trim_end(std::string_view s) {
  auto full = trim_white_space(s);
  if (full.empty()) return {};
  // trim_white_space cuts both ends; keep the leading white space.
  auto start = static_cast<std::size_t>(full.data() - s.data());
  return std::string(s.substr(0, start + full.size()));
}

void problem_report(const Value& d, std::ostream& out, bool sent, bool feedback) {
  if (sent) {
    if (truth(field(&d, "sent")))
      out << "Sent to Orvel.Net as " << text(field(&d, "reference")) << ". Thank you.\n";
    else
      out << "Orvel.Net did not accept the report: " << text(field(&d, "message")) << " ("
          << text(field(&d, "code")) << ")\n";
    return;
  }
  if (feedback) {
    out << "Only this message goes along:\n\n"
        << text(field(&d, "note")) << "\n\nNothing was sent: add --send to send it to Orvel.Net.\n";
    return;
  }
  for (const auto& f : list(field(&d, "files"))) {
    out << "==== " << text(field(&f, "name")) << " (" << jtext(field(&f, "size")) << " bytes) ====\n"
        << trim_end(text(field(&f, "text"))) << "\n\n";
  }
  out << "Zip: " << jtext(field(&d, "zip_size"))
      << " bytes. Nothing was sent: add --send to send exactly this to Orvel.Net.\n";
}

void key_moved(const Value& d, std::ostream& out, const PrintEnv& env) {
  out << "Server key " << text(field(&d, "fingerprint")) << " moved to the service.\n" << std::flush;
  run_program(env.systemctl, {"stop", env.unit});
  for (int i = 0; i < env.attempts; ++i) {
    std::this_thread::sleep_for(env.wait);
    if (run_program(env.systemctl, {"start", env.unit}) == 0) {
      out << "Service restarted; everyone sees the old fingerprint again.\n";
      return;
    }
  }
  out << "Restart the service yourself (Boss Room: Stop, then Start).\n";
}

void blackbox(const Value& d, std::ostream& out, bool verify) {
  if (verify) {
    if (truth(field(&d, "ok")))
      out << "Black box OK: " << jtext(field(&d, "entries")) << " entries, chain and signatures intact.\n";
    else
      out << "Black box BROKEN at entry " << jtext(field(&d, "broken_at")) << " (" << text(field(&d, "reason"))
          << "): something was changed, removed or inserted.\n";
    return;
  }
  for (const auto& e : list(field(&d, "entries")))
    out << right(jtext(field(&e, "n")), 6) << "  " << date_time_text(count(field(&e, "at_ms"))) << "  "
        << left(text(field(&e, "who")), 6) << "  " << left(text(field(&e, "action")), 18) << "  "
        << jtext(field(&e, "detail")) << "\n";
}

void log_lines(const Value& d, std::ostream& out) {
  for (const auto& l : list(&d))
    out << right(jtext(field(&l, "seq")), 6) << "  " << left(text(field(&l, "level")), 5) << "  "
        << text(field(&l, "text")) << "\n";
}

void listing_status(const Value& d, std::ostream& out) {
  const Value* listing = field(&d, "listing");
  const Value* settings = field(listing, "settings");
  const Value* state = field(listing, "state");
  const Value* relay = field(field(&d, "relay"), "state");
  const Value* mode = field(settings, "mode");
  bool open = mode && mode->is_string() && mode->as_string() == "open";
  bool listed = open || (mode && mode->is_string() && mode->as_string() == "private");
  if (!listed) {
    out << "Not in the server list on " << cli::maker_host() << ".\n"
        << "Ask to be listed: korvan-server listing private --contact <e-mail> --description \"...\" "
           "--accept-terms\n";
    return;
  }
  auto nonempty = [](const Value* f) { return f && f->is_string() && !f->as_string().empty(); };
  out << "Server list:  " << text(mode) << " (" << text(field(settings, "description")) << ")\n";
  out << "Contact:      " << text(field(settings, "contact"))
      << (truth(field(state, "contact_confirmed")) ? " (confirmed)" : " (not confirmed yet: see your mail)") << "\n";
  const Value* st = field(state, "status");
  out << "Status:       " << (nonempty(st) ? st->as_string() : std::string("not sent yet")) << "\n";
  if (const Value* n = field(state, "note"); nonempty(n)) out << "Note:         " << n->as_string() << "\n";
  if (const Value* e = field(state, "error"); nonempty(e)) out << "Last error:   " << e->as_string() << "\n";
  if (open) {
    out << "Relay:        " << (truth(field(relay, "active")) ? "on" : "off (waiting for approval)");
    if (truth(field(relay, "reported"))) out << ", relay address " << text(field(relay, "address")) << " reported";
    out << "\n";
    if (const Value* e = field(relay, "error"); nonempty(e)) out << "Relay error:  " << e->as_string() << "\n";
  }
}

std::string two(unsigned n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

std::string text_or_dash(const Value* v) { return v && v->is_string() ? v->as_string() : std::string("-"); }

std::string role_names(const Value* ids, const Value* custom) {
  std::string out;
  for (const auto& id : list(ids)) {
    for (const auto& c : list(custom)) {
      const Value* cid = field(&c, "id");
      if (cid && *cid == id) {
        out += (out.empty() ? "" : ", ") + text(field(&c, "name"));
        break;
      }
    }
  }
  return out;
}

std::string date_text(std::uint64_t ms) {
  using namespace std::chrono;
  auto days = sys_days{} + std::chrono::days(static_cast<long long>(ms / 86'400'000));
  year_month_day ymd{floor<std::chrono::days>(days)};
  auto y = static_cast<int>(ymd.year());
  std::string year = std::to_string(y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + two(static_cast<unsigned>(ymd.month())) + "-" + two(static_cast<unsigned>(ymd.day()));
}

std::string date_time_text(std::uint64_t ms) {
  auto s = (ms / 1000) % 86400;
  return date_text(ms) + " " + two(static_cast<unsigned>(s / 3600)) + ":" + two(static_cast<unsigned>(s / 60 % 60)) +
         ":" + two(static_cast<unsigned>(s % 60)) + " UTC";
}

std::optional<int> run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  auto ran = platform::run_program(words, platform::Output::discard);
  if (!ran || ran->code < 0) return std::nullopt;
  return ran->code;
}

void print_answer(const cli::Command* command, const Value& data, std::ostream& out, const PrintEnv& env) {
  std::string_view name = command ? command->name() : std::string_view();
  if (name == "status") return status(data, out);
  if (name == "users") return users(data, out);
  if (name == "channels") return channels(data, out);
  if (name == "access") return access(data, out);
  if (name == "roles") return roles(data, out);
  if (name == "invite") return invite(data, out);
  if (name == "invites") return invites(data, out);
  if (name == "import") return import_changes(data, out, command->flag("dry_run"));
  if (name == "medals") return medals(data, out);
  if (name == "medal") {
    out << "Medal " << jtext(field(&data, "id")) << " given to " << text(field(&data, "name")) << ".\n";
    return;
  }
  if (name == "bans") return bans(data, out);
  if (name == "report") {
    out << text(field(&data, "text"));
    return;
  }
  if (name == "report-problem") return problem_report(data, out, command->flag("send"), command->flag("feedback"));
  if (name == "key-transfer") return key_moved(data, out, env);
  if (name == "blackbox") return blackbox(data, out, command->flag("verify"));
  if (name == "log") return log_lines(data, out);
  if (name == "listing" && !command->opt_text("mode")) return listing_status(data, out);
  out << "Done.\n";
}

}  // namespace korvan::main
