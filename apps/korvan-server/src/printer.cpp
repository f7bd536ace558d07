/*
 * Turns the JSON answer to an admin command into text for the console. print_answer picks the
 * printing function by the command's name, and that function reads the answer's objects and lists
 * through Read, so that a gap in an answer shows as a placeholder or a default instead of stopping
 * the output. Lists that may be empty mostly have a sentence of their own for that case. Moving a
 * server key is the exception among the printers: besides printing, it stops and starts the
 * service.
 */
#include "printer.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/table.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/platform/process.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/answers.hpp"
#include "korvan/server/records/reports.hpp"
#include "korvan/server/core/relay_status.hpp"

namespace korvan::main {

namespace {

using json::Value;
namespace rec = server::records;

// An object of an answer read through the record the server writes it with,
// each field by the record's own reader. A field the object lacks, or whose
// value that reader refuses, keeps the record's default and counts as absent
// (shown as "-" or null): an answer of another version still prints.
template <class T>
class Read {
 public:
  // Anything but an object, a null pointer included, leaves the record at its defaults with no
  // field present, so reads can be nested without checks in between.
  explicit Read(const Value* v) : v_(v && v->is_object() ? v : nullptr) {
    if (!v_) return;
    const auto& fields = json::record_of<T>::get().fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Value* f = v_->find(fields[i].key);
      if (!f) continue;
      // Each field is read into a copy, so a reader that fails halfway cannot leave a half-written
      // value in the record.
      T tried = r_;
      json::Ctx c(json::Form::content);
      if (!fields[i].read(c, *f, tried)) continue;
      r_ = std::move(tried);
      // One bit for each field by its position in the record's field list, which limits a record
      // to 64 fields.
      present_ |= std::uint64_t{1} << i;
    }
  }

  // The value may be the record's default; where a default and a sent value must be told apart,
  // ask has() as well.
  const T* operator->() const { return &r_; }
  bool found() const { return v_ != nullptr; }
  // Takes the field's JSON key, not its C++ name; a key the record does not have gives false.
  bool has(std::string_view key) const {
    const auto& fields = json::record_of<T>::get().fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].key == key) return (present_ >> i) & 1;
    return false;
  }
  // A field whose objects are read one by one (a list of records, a record
  // inside), so that one object's gap leaves the others.
  const Value* inner(std::string_view key) const { return v_ ? v_->find(key) : nullptr; }

  // A text field as shown: "-" when absent.
  std::string text(std::string_view key, const std::string& s) const { return has(key) ? s : "-"; }
  // A number field as shown: null when absent.
  template <class N>
  std::string num(std::string_view key, N n) const {
    return has(key) ? std::to_string(n) : "null";
  }

 private:
  // Borrowed: the answer must outlive this object and the pointers that inner() gives.
  const Value* v_;
  T r_{};
  std::uint64_t present_ = 0;
};

// A missing or wrongly typed list reads as empty. An element that is not an object still takes its
// place in the result, with all fields absent, so the number of lines matches the answer.
template <class T>
std::vector<Read<T>> read_list(const Value* v) {
  std::vector<Read<T>> out;
  if (v && v->is_array())
    for (const auto& e : v->as_array()) out.emplace_back(&e);
  return out;
}

// The width counts characters, not bytes, so names with accents still line up. A longer text is
// kept whole and pushes the rest of its line to the right.
std::string left(std::string s, std::size_t width) {
  auto n = text::char_count(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}
std::string right(std::string s, std::size_t width) {
  auto n = text::char_count(s);
  return n < width ? std::string(width - n, ' ') + s : s;
}

// Rank 0 and any number not listed here read as Spectator.
std::string rank_name(std::uint32_t rank) {
  switch (rank) {
    case 1: return "Player";
    case 2: return "Game Master";
    case 3: return "Final Boss";
    default: return "Spectator";
  }
}

// The names of the custom roles with these ids, in the order given.
template <class Role>
std::string role_names(const std::vector<std::uint32_t>& ids, const std::vector<Read<Role>>& custom) {
  // An id without a matching role is left out. The has() test keeps a role that came without an id
  // from matching through its default id.
  std::string out;
  for (auto id : ids) {
    for (const auto& c : custom) {
      if (c.has("id") && c->id == id) {
        out += (out.empty() ? "" : ", ") + c.text("name", c->name);
        break;
      }
    }
  }
  return out;
}

void status(const Value& d, std::ostream& out) {
  Read<rec::StatusRecord> s(&d);
  // Shared by the port line and the internet address, so both show "null" when the port is absent.
  const auto port = s.num("port", s->port);
  out << s.text("name", s->name) << " - Korvan server " << s.text("version", s->version) << "\n";
  out << "Network address: " << s->lan_address.value_or("-") << "\n";
  out << "Port:            UDP " << port << "\n";
  if (s->public_address) out << "Internet:        " << *s->public_address << ":" << port << "\n";
  if (s->web_link) out << "Browser link (your network): " << *s->web_link << "\n";
  if (s->internet_link) out << "Browser link (internet):     " << *s->internet_link << "\n";
  out << "Fingerprint:     " << s.text("fingerprint", s->fingerprint) << "\n";
  out << "Password:        " << (s->password ? "yes" : "no") << "\n";
  out << "Online:          " << s.num("users", s->users) << "\n";
  // Seconds are shown below one minute, then whole minutes, then hours and minutes, each rounded
  // down: 59 gives "59 s", 3599 gives "59 min" and 7384 gives "2 h 3 min".
  auto u = s->uptime_s;
  out << "Running for:     ";
  if (u < 60)
    out << u << " s\n";
  else if (u >= 3600)
    out << u / 3600 << " h " << (u % 3600) / 60 << " min\n";
  else
    out << u / 60 << " min\n";
}

void users(const Value& d, std::ostream& out) {
  const auto people = read_list<rec::PersonRecord>(&d);
  if (people.empty()) {
    out << "Nobody is connected.\n";
    return;
  }
  for (const auto& p : people) {
    char buf[64];
    // Tenths of a percent become a percentage with one decimal: 25 prints as 2.5.
    std::snprintf(buf, sizeof buf, "%.1f", p->loss_permille / 10.0);
    out << right(p.num("session", p->session), 4) << "  " << left(p.text("name", p->name), 24) << " "
        << left(p.text("channel_name", p->channel_name), 24) << " " << right(p.num("ping_ms", p->ping_ms), 4)
        << " ms " << right(buf, 5) << "% loss  " << p.text("ip", p->ip) << (p->browser ? "  (browser)" : "") << "\n";
  }
}

void channels(const Value& d, std::ostream& out) {
  const auto items = read_list<rec::ChannelRecord>(&d);
  for (const auto& c : items) {
    // The depth is found by climbing the parents through the whole list, so the answer may list
    // channels in any order; they are printed in the order they came. With channel 5 under 3 and 3
    // under the top channel 1, channel 5 gets depth 2 and is indented by four spaces.
    int depth = 0;
    if (c->parent != 0) {
      depth = 1;
      auto wanted = c->parent;
      // The limit of 8 also ends the climb when parents form a circle.
      while (depth < 8) {
        const Read<rec::ChannelRecord>* found = nullptr;
        for (const auto& o : items)
          if (o.has("id") && o->id == wanted) {
            found = &o;
            break;
          }
        // A parent missing from the list ends the climb; the channel keeps the depth reached so
        // far, at least 1.
        if (!found || (*found)->parent == 0) break;
        ++depth;
        wanted = (*found)->parent;
      }
    }
    out << right(c.num("id", c->id), 4) << "  " << std::string(2 * depth, ' ') << c.text("name", c->name)
        << (c->temporary ? " [temporary]" : "") << "  (" << c.num("users", c->users) << ")\n";
  }
}

// Says whether the person may enter one channel and why, as in "  YES (via Guard, needs the
// password)". A reason not known here reads as "no role".
std::string entry_text(const Value* e, const std::vector<Read<rec::AccessRole>>& custom) {
  Read<rec::AccessEntry> entry(e);
  Read<rec::AccessWhy> why(entry.inner("why"));
  const auto& r = why->reason;
  // Absent role ids become an empty list, so the text after "via" is then empty.
  const auto via = why->via.value_or(std::vector<std::uint32_t>{});
  std::string because = r == "role"           ? "via " + role_names(via, custom)
                        : r == "open"         ? "rank"
                        : r == "enter_locked" ? "enter_locked right"
                        : r == "rank_too_low" ? "rank too low"
                                              : "no role";
  return std::string("  ") + (entry->allowed ? "YES" : "no") + " (" + because +
         (entry->password ? ", needs the password" : "") + ")";
}

void access(const Value& d, std::ostream& out) {
  Read<rec::AccessAnswer> a(&d);
  const auto custom = read_list<rec::AccessRole>(a.inner("custom"));
  // The heading appears only when the answer names a person.
  if (Read<rec::AccessPerson> person(a.inner("person")); person.found()) {
    auto names = role_names(person->custom_roles, custom);
    out << person.text("name", person->name) << " (" << rank_name(person->role) << (names.empty() ? "" : ", " + names)
        << ")" << (person->enter_locked ? ": may enter every closed channel" : "") << "\n";
  }
  bool any = false;
  for (const auto& c : read_list<rec::AccessChannel>(a.inner("channels"))) {
    // Open channels are passed over; `any` remembers whether a closed one was printed, since the
    // list itself may be non-empty without one.
    if (!c->closed) continue;
    any = true;
    std::string tags;
    auto tag = [&](const std::string& t) { tags += (tags.empty() ? "" : ", ") + t; };
    // A minimum rank of 0 asks for nothing and gets no tag.
    if (c->min_role != 0) tag("from " + rank_name(c->min_role));
    if (auto names = role_names(c->roles, custom); !names.empty()) tag("only " + names);
    if (c->has_password) tag("password");
    // The verdict is added only to channels that carry an entry, otherwise the line ends with the
    // tags.
    const Value* entry = c.inner("entry");
    out << right(c.num("id", c->id), 4) << "  " << left(c.text("path", c->path), 24) << "  " << tags
        << (entry ? entry_text(entry, custom) : "") << "\n";
  }
  if (!any) out << "No closed channels.\n";
}

void roles(const Value& d, std::ostream& out) {
  Read<rec::RolesAnswer> a(&d);
  for (const auto& r : read_list<rec::RankRole>(a.inner("roles")))
    out << r.num("id", r->id) << "  " << left(r.text("name", r->name), 14) << "  " << r.text("color", r->color)
        << "\n";
  out << "\n";
  for (const auto& m : read_list<rec::MemberRecord>(a.inner("members")))
    out << m.num("role", m->role) << "  " << left(m.text("name", m->name), 20) << "  "
        << m.text("fingerprint", m->fingerprint) << "\n";
  // Kept for two uses: the custom roles listed here and the role names of the tagged members
  // below.
  const auto custom = read_list<rec::CustomRole>(a.inner("custom"));
  if (!custom.empty()) {
    out << "\nCustom roles:\n";
    for (const auto& c : custom) {
      std::string rights;
      // Turns the role's rights value into the names of the rights it holds, joined by commas.
      for (auto r : proto::Rights::names(c->rights)) rights += (rights.empty() ? "" : ", ") + std::string(r);
      out << right(c.num("id", c->id), 3) << "  " << left(c.text("name", c->name), 20) << "  "
          << c.text("color", c->color) << "  " << rights << "\n";
    }
  }
  for (const auto& t : read_list<rec::MemberRoles>(a.inner("tagged")))
    out << "     " << left(t.text("name", t->name), 20) << "  " << role_names(t->roles, custom) << "\n";
}

void invite(const Value& d, std::ostream& out) {
  Read<rec::InviteMade> m(&d);
  out << "Invite " << m.num("id", m->id) << " (code " << m.text("code", m->code) << ")\n";
  // The pairs hold pointers into `m`, so no link is copied; a link left empty or absent gets no
  // line.
  for (auto [label, link] : {std::pair{"App, your network:     ", &m->app_link},
                             std::pair{"Browser, your network: ", &m->link},
                             std::pair{"App, internet:         ", &m->internet_app_link},
                             std::pair{"Browser, internet:     ", &m->internet_link}})
    if (!link->empty()) out << label << *link << "\n";
  out << "The code is shown only now; the server keeps just a hash.\n";
}

void invites(const Value& d, std::ostream& out) {
  const auto items = read_list<rec::InviteRecord>(&d);
  if (items.empty()) {
    out << "No invites.\n";
    return;
  }
  for (const auto& i : items) {
    // An invite with max_uses 0 shows a dash after the slash, as in "used 3/-". Expiry is tested
    // for zero or less before the cast, because a negative time would turn into a huge unsigned
    // one.
    out << right(i.num("id", i->id), 4) << "  " << i.text("hint", i->hint) << "...  rank " << i.num("rank", i->rank)
        << "  used " << i.num("uses", i->uses) << "/"
        << (i->max_uses == 0 ? std::string("-") : std::to_string(i->max_uses)) << "  "
        << (i->expires_ms <= 0 ? std::string("forever")
                               : "until " + date_time_text(static_cast<std::uint64_t>(i->expires_ms)))
        << "  " << i.text("note", i->note) << "\n";
  }
}

void import_changes(const Value& d, std::ostream& out, bool dry_run) {
  Read<rec::SetupAnswer> a(&d);
  const auto changes = read_list<rec::SetupChangeLine>(a.inner("changes"));
  // Comes before the dry-run test, so an import without changes reads the same with and without
  // --dry-run.
  if (changes.empty()) {
    out << "Nothing to change: the server already matches the file.\n";
    return;
  }
  for (const auto& c : changes) {
    out << left(c.text("action", c->action), 7) << " " << left(c.text("kind", c->kind), 8) << " "
        << c.text("name", c->name) << (c->detail.empty() ? "" : "  (" + c->detail + ")") << "\n";
  }
  // The change lines above are the same in both cases; only this closing text tells a plan from
  // changes made.
  if (dry_run)
    out << "\nDry run: nothing was changed. Run again without --dry-run to apply.\n";
  else
    out << "\n" << changes.size() << " change(s) applied.\n";
}

void medals(const Value& d, std::ostream& out) {
  const auto items = read_list<rec::MedalRecord>(&d);
  if (items.empty()) {
    out << "No medals.\n";
    return;
  }
  for (const auto& m : items) {
    std::string event_part;
    // An event sent as empty is left out, while one that is absent or unreadable shows as " @ -".
    if (!(m.has("event") && m->event.empty())) event_part = " @ " + m.text("event", m->event);
    out << right(m.num("id", m->id), 4) << "  " << left(m.text("name", m->name), 20) << "  "
        << left(m.text("icon", m->icon), 10) << "  " << m.text("title", m->title) << event_part << "  ("
        << date_text(m->date_ms) << ", from " << m.text("given_by", m->given_by) << ")\n";
  }
}

void bans(const Value& d, std::ostream& out) {
  const auto items = read_list<rec::BanRecord>(&d);
  if (items.empty()) {
    out << "No bans.\n";
    return;
  }
  for (const auto& b : items) {
    // The end is tested before the cast for the same reason as in invites: zero or less means
    // forever.
    out << right(b.num("id", b->id), 4) << "  " << left(b.text("name", b->name), 20) << "  "
        << left(b->until_ms <= 0 ? std::string("forever") : date_time_text(static_cast<std::uint64_t>(b->until_ms)),
                12)
        << "  " << (b->ip ? "key + " + *b->ip : std::string("key")) << "  " << b.text("reason", b->reason) << "\n";
  }
}

std::string trim_end(std::string_view s) {
  auto full = trim_white_space(s);
  // A text of nothing but white space must leave here, since the subtraction below needs `full` to
  // point into `s`.
  if (full.empty()) return {};
  // trim_white_space cuts both ends; keep the leading white space.
  auto start = static_cast<std::size_t>(full.data() - s.data());
  // For "  ab " the trimmed part starts at 2 and is 2 long, so the first 4 characters stay: "
  // ab".
  return std::string(s.substr(0, start + full.size()));
}

// The problem report's answers are the upload's and the preview's own
// objects, read by their keys.
std::string text_of(const Value& d, std::string_view key) {
  // A value of another type counts as missing and shows as "-".
  const Value* f = d.find(key);
  return f && f->is_string() ? f->as_string() : std::string("-");
}
std::string json_of(const Value& d, std::string_view key) {
  // The value is printed as JSON, so a number appears as it is and a string would keep its quotes.
  const Value* f = d.find(key);
  return f ? json::compact(*f) : std::string("null");
}

void problem_report(const Value& d, std::ostream& out, bool sent, bool feedback) {
  static const Value kNone = Value::object();
  // An answer that is not an object is replaced by an empty one, so each field below falls back to
  // its placeholder.
  const Value& o = d.is_object() ? d : kNone;
  // Tested before `feedback`: once a report was sent, the result is printed whatever it contained.
  if (sent) {
    // Only a boolean true counts as sent; a missing or differently typed field is reported as a
    // refusal.
    if (const Value* ok = o.find("sent"); ok && ok->is_bool() && ok->as_bool())
      out << "Sent to Orvel.Net as " << text_of(o, "reference") << ". Thank you.\n";
    else
      out << "Orvel.Net did not accept the report: " << text_of(o, "message") << " (" << text_of(o, "code") << ")\n";
    return;
  }
  if (feedback) {
    out << "Only this message goes along:\n\n"
        << text_of(o, "note") << "\n\nNothing was sent: add --send to send it to Orvel.Net.\n";
    return;
  }
  // The preview prints the text of each file in full, so that the user can read what --send would
  // send.
  if (const Value* files = o.find("files"); files && files->is_array())
    for (const auto& f : files->as_array()) {
      const Value& file = f.is_object() ? f : kNone;
      out << "==== " << text_of(file, "name") << " (" << json_of(file, "size") << " bytes) ====\n"
          << trim_end(text_of(file, "text")) << "\n\n";
    }
  out << "Zip: " << json_of(o, "zip_size")
      << " bytes. Nothing was sent: add --send to send exactly this to Orvel.Net.\n";
}

void key_moved(const Value& d, std::ostream& out, const PrintEnv& env) {
  Read<rec::KeyImported> k(&d);
  // Flushed at once, so the user sees that the key has moved before the stop and the waits below
  // hold up the output.
  out << "Server key " << k.text("fingerprint", k->fingerprint) << " moved to the service.\n" << std::flush;
  // The result of the stop is ignored; what decides is whether a start succeeds afterwards.
  run_program(env.systemctl, {"stop", env.unit});
  for (int i = 0; i < env.attempts; ++i) {
    std::this_thread::sleep_for(env.wait);
    // An empty result, from a program that could not be run, does not equal 0 and so counts as a
    // failed try. The wait comes before each try, so 3 attempts with a wait of 2 seconds spend at
    // least 6 seconds before giving up.
    if (run_program(env.systemctl, {"start", env.unit}) == 0) {
      out << "Service restarted; everyone sees the old fingerprint again.\n";
      return;
    }
  }
  out << "Restart the service yourself (Boss Room: Stop, then Start).\n";
}

void blackbox(const Value& d, std::ostream& out, bool verify) {
  if (verify) {
    Read<rec::ChainCheck> c(&d);
    // An answer without a readable "ok" falls into the broken branch, so an unclear result is
    // never reported as intact.
    if (c.has("ok") && c->ok)
      out << "Black box OK: " << c.num("entries", c->entries) << " entries, chain and signatures intact.\n";
    else
      out << "Black box BROKEN at entry " << (c->broken_at ? std::to_string(*c->broken_at) : "null") << " ("
          << c->reason.value_or("-") << "): something was changed, removed or inserted.\n";
    return;
  }
  // Without verify the answer is a page of entries; each one's detail is free-form JSON and is
  // printed compactly on the line.
  Read<rec::BlackBoxPage> page(&d);
  for (const auto& e : read_list<rec::Entry>(page.inner("entries")))
    out << right(e.num("n", e->n), 6) << "  " << date_time_text(e->at_ms) << "  " << left(e.text("who", e->who), 6)
        << "  " << left(e.text("action", e->action), 18) << "  " << json::compact(e->detail) << "\n";
}

void log_lines(const Value& d, std::ostream& out) {
  for (const auto& l : read_list<rec::LogLine>(&d))
    out << right(l.num("seq", l->seq), 6) << "  " << left(l.text("level", l->level), 5) << "  "
        << l.text("text", l->text) << "\n";
}

// The listing part of the status answer: its settings, what the server list
// last answered and the relay's state.
void listing_status(const Value& d, std::ostream& out) {
  Read<rec::StatusRecord> s(&d);
  // Each level is read from the one before. A missing part gives a null pointer and so a record of
  // defaults, which lets an answer without a listing reach the text below.
  Read<rec::StatusListing> listing(s.inner("listing"));
  Read<rec::Listing> settings(listing.inner("settings"));
  Read<server::ListingStatus> state(listing.inner("status"));
  // The inner pointer leads into `d`, not into the temporary record, so it stays valid after this
  // line.
  Read<server::RelayStatus> relay(Read<rec::StatusRelay>(s.inner("relay")).inner("status"));
  const bool open = settings->mode == "open";
  // Any mode other than "open" and "private" means not listed, and the user gets the command for
  // asking instead.
  if (!open && settings->mode != "private") {
    out << "Not in the server list on " << cli::maker_host() << ".\n"
        << "Ask to be listed: korvan-server listing private --contact <e-mail> --description \"...\" "
           "--accept-terms\n";
    return;
  }
  out << "Server list:  " << settings->mode << " (" << settings.text("description", settings->description) << ")\n";
  out << "Contact:      " << settings.text("contact", settings->contact)
      << (state->contact_confirmed ? " (confirmed)" : " (not confirmed yet: see your mail)") << "\n";
  out << "Status:       " << (state->status.empty() ? std::string("not sent yet") : state->status) << "\n";
  if (!state->note.empty()) out << "Note:         " << state->note << "\n";
  if (!state->error.empty()) out << "Last error:   " << state->error << "\n";
  // Relay lines appear for an open listing only; a private one ends with its status and errors.
  if (open) {
    out << "Relay:        " << (relay->active ? "on" : "off (waiting for approval)");
    if (relay->reported) out << ", relay address " << relay.text("address", relay->address) << " reported";
    out << "\n";
    if (!relay->error.empty()) out << "Relay error:  " << relay->error << "\n";
  }
}

// Pads to two digits: 7 gives "07" and 12 gives "12".
std::string two(unsigned n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

std::string date_text(std::uint64_t ms) {
  using namespace std::chrono;
  // Whole days since 1970-01-01 in UTC, the rest of the day cut off: 1'700'000'000'000 ms is 19675
  // days, which is 2023-11-14.
  auto days = sys_days{} + std::chrono::days(static_cast<long long>(ms / 86'400'000));
  year_month_day ymd{floor<std::chrono::days>(days)};
  auto y = static_cast<int>(ymd.year());
  std::string year = std::to_string(y);
  // Years below 1000 are padded with zeros, so the date keeps its four-digit year.
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + two(static_cast<unsigned>(ymd.month())) + "-" + two(static_cast<unsigned>(ymd.day()));
}

std::string date_time_text(std::uint64_t ms) {
  // Seconds into the UTC day: 1'700'000'000'000 ms leaves 80000, printed as 22:13:20. Milliseconds
  // are dropped, not rounded.
  auto s = (ms / 1000) % 86400;
  return date_text(ms) + " " + two(static_cast<unsigned>(s / 3600)) + ":" + two(static_cast<unsigned>(s / 60 % 60)) +
         ":" + two(static_cast<unsigned>(s % 60)) + " UTC";
}

std::optional<int> run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  // The program's own output is discarded, so it cannot mix with the printed answer; only its exit
  // code comes back. A program that did not run, or a negative code, gives nothing.
  auto ran = platform::run_program(words, platform::Output::discard);
  if (!ran || ran->code < 0) return std::nullopt;
  return ran->code;
}

void print_answer(const cli::Command* command, const Value& data, std::ostream& out, const PrintEnv& env) {
  // A null command gets an empty name, matches none of the branches and ends at "Done."; the
  // branches that ask the command for flags are therefore reached only with a command.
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
    Read<rec::MedalRecord> m(&data);
    out << "Medal " << m.num("id", m->id) << " given to " << m.text("name", m->name) << ".\n";
    return;
  }
  if (name == "bans") return bans(data, out);
  if (name == "report") {
    Read<rec::Report> r(&data);
    out << r.text("text", r->text);
    return;
  }
  if (name == "report-problem") return problem_report(data, out, command->flag("send"), command->flag("feedback"));
  if (name == "key-transfer") return key_moved(data, out, env);
  if (name == "blackbox") return blackbox(data, out, command->flag("verify"));
  if (name == "log") return log_lines(data, out);
  // Only a listing command without a mode prints the state; with a mode it falls through to
  // "Done.", as does every name not handled above.
  if (name == "listing" && !command->opt_text("mode")) return listing_status(data, out);
  out << "Done.\n";
}

}  // namespace korvan::main
