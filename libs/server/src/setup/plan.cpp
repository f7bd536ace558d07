// Planning a setup import: roles, channels, members and medals compared with
// the server under their locks, every row's first fault collected.
#include "korvan/server/setup/plan.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "korvan/base/encoding.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/setup/files.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::exchange {
namespace {

using namespace server::records;
using proto::Right;
using proto::Rights;

// Clears the administer bit and leaves the rest as it was, so a step built from the result does
// not carry that right, whatever the setup row says.
Rights without_administer(Rights r) {
  return {r.bits & ~(std::uint64_t{1} << static_cast<unsigned>(Right::administer))};
}

std::string rights_detail(Rights r) {
  std::string out = "rights: ";
  bool first = true;
  for (auto n : Rights::names(r)) {
    if (!first) out += ", ";
    out += n;
    first = false;
  }
  return out;
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// "Games/Chess/Blitz" gives "Games/Chess". A path without a slash is at the top level and gives an
// empty string.
std::string parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}
std::string last_part(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What planning reads of ranks and custom roles: one copy under the store's lock.
struct Snapshot {
  // The index is the rank number: plan() fills entries 0 to 3 in order, and Planner::roles indexes
  // by a row's id without searching.
  std::vector<store::RankRole> ranks;  // by rank number
  std::vector<store::CustomRole> roles;
};

// A channel step with the row it came from and the path its messages name.
struct ChannelStep {
  ImportOp::Step step;
  // Stays 0 for a delete, which no row asked for.
  std::uint64_t row = 0;
  std::string path;
};

// Copies of the tree's fields that channels() compares, so matching can go by index in a vector.
// The defaults matter too: a default-built one stands for a channel that a row is about to create.
struct ExistingChannel {
  std::uint32_t id = 0;
  std::string path;
  bool password = false;
  std::uint32_t min_role = 0;
  std::vector<std::uint32_t> allowed;
  std::uint32_t parent = 0;
};

// What a channel step does to `tree`, or why the executor would refuse it.
std::optional<std::string> try_step(server::ChannelTree& tree, const ImportOp::Step& step) {
  // Paths are looked up in the tree as the steps tried so far have left it. A channel made by an
  // earlier step is found, and one renamed away is no longer found under its old path.
  auto by_path = [&](const std::string& path) -> expected<std::uint32_t, std::string> {
    if (auto id = channel_in(tree, path)) return *id;
    return unexpected("no channel " + path);
  };
  auto refusal = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().message;
  };
  if (auto* d = std::get_if<ImportOp::ChannelDelete>(&step)) {
    // Takes everything below the channel as well, which is why channels() plans a step only for
    // the topmost channel of a deleted branch.
    tree.remove(tree.subtree(d->id));
    return std::nullopt;
  }
  if (auto* r = std::get_if<ImportOp::ChannelRename>(&step)) return refusal(tree.rename(r->id, r->name));
  if (auto* c = std::get_if<ImportOp::ChannelCreate>(&step)) {
    std::uint32_t parent = 0;
    // The parent has to be in the tree already, so creates must come shallow first: "Games/Chess"
    // ends here with "no channel Games" if no earlier step made "Games".
    if (auto slash = c->path.rfind('/'); slash != std::string::npos) {
      auto id = by_path(c->path.substr(0, slash));
      if (!id) return id.error();
      parent = *id;
    }
    return refusal(tree.create(parent, last_part(c->path)));
  }
  // The settings steps do not alter the tree. They are checked only for a path that leads to a
  // channel that is not temporary; a step of another kind passes untried.
  const std::string* path = nullptr;
  if (auto* p = std::get_if<ImportOp::ChannelPassword>(&step)) path = &p->path;
  if (auto* p = std::get_if<ImportOp::ChannelMinRank>(&step)) path = &p->path;
  if (auto* p = std::get_if<ImportOp::ChannelRoles>(&step)) path = &p->path;
  if (!path) return std::nullopt;
  auto id = by_path(*path);
  if (!id) return id.error();
  const auto* e = tree.find(*id);
  if (!e || e->info.temporary) return std::string("no such permanent channel");
  return std::nullopt;
}

// Builds one ImportPlan section by section, each section adding its changes, steps and errors.
// roles() has to run before channels() and members(), because it rewrites the two name lists by
// which they read ranks and roles. finish() moves the plan out, so it comes last and once.
class Planner {
 public:
  Planner(server::Server& s, Snapshot snap) : server_(s), snap_(std::move(snap)) {
    for (const auto& r : snap_.ranks) rank_names_.push_back(r.name);
    for (const auto& r : snap_.roles) role_names_.push_back(r.name);
  }

  void roles(const std::vector<RoleRow>& rows);
  void channels(const std::vector<ChannelRow>& rows);
  void members(const std::vector<MemberRow>& rows);
  void medals(const std::vector<MedalRow>& rows);
  ImportPlan finish() { return std::move(plan_); }

 private:
  void error(std::uint64_t row, std::string_view message) { row_error(plan_.errors, row, message); }
  void change(std::string action, std::string kind, std::string name, std::string detail) {
    plan_.changes.push_back({std::move(action), std::move(kind), std::move(name), std::move(detail)});
  }
  void op(ImportOp::Step step) { plan_.ops.push_back({std::move(step)}); }
  // The comparison is exact in case, so callers pass the name as the snapshot holds it. One entry
  // goes at most, and an absent name changes nothing.
  void remove_role_name(std::string_view name) {
    auto it = std::find(role_names_.begin(), role_names_.end(), name);
    if (it != role_names_.end()) role_names_.erase(it);
  }
  // Reads the text with the rank names as the role rows leave them, next to the snapshot's own
  // records. Callers turn an empty result into a row error.
  std::optional<std::uint32_t> rank(std::string_view text) const {
    return rank_from_text(rank_names_, snap_.ranks, text);
  }
  // The lower-case names of the snapshot's custom roles among `ids`.
  std::set<std::string> role_set(const std::vector<std::uint32_t>& ids) const {
    // An id without a role in the snapshot adds nothing and repeated ids collapse, so the result
    // can be compared directly with the lower-cased names of a row.
    std::set<std::string> out;
    for (auto id : ids)
      for (const auto& r : snap_.roles)
        if (r.id == id) out.insert(text::lower(r.name));
    return out;
  }

  server::Server& server_;
  Snapshot snap_;
  // The index is the rank number; roles() overwrites an entry with the name its row gives.
  std::vector<std::string> rank_names_;
  // The custom role names as they will be after the import: roles() takes out deleted and replaced
  // names and adds new ones.
  std::vector<std::string> role_names_;
  ImportPlan plan_;
};

// Matches each valid row to a rank or custom role and plans a step only where something differs. A
// faulty row stops at its first error and plans nothing. The rows are taken as the complete list
// of custom roles: one that is left without a match is planned for deletion.
void Planner::roles(const std::vector<RoleRow>& rows) {
  // One set for ranks and custom roles together, so a rank "Staff" and a custom role "staff" count
  // as the same name given twice.
  std::set<std::string> seen;
  std::set<std::uint32_t> matched;
  for (const auto& row : rows) {
    const std::string name(trim_white_space(row.name));
    const std::string color = text::upper(trim_white_space(row.color));
    if (!text::valid_channel_name(name)) {
      error(row.row, "invalid role name " + in_quotes(name));
      continue;
    }
    if (!color.empty() && !roles::valid_color(color)) {
      error(row.row, "colour must be #RRGGBB, not " + in_quotes(color));
      continue;
    }
    if (!seen.insert(text::lower(name)).second) {
      error(row.row, "role " + in_quotes(name) + " appears twice");
      continue;
    }
    if (row.kind == "rank") {
      // The bound guards the two lookups by index below. Ranks can be edited here, but not added
      // or removed.
      if (!row.id || *row.id >= 4) {
        error(row.row, "a rank needs id 0 to 3");
        continue;
      }
      const auto& r = snap_.ranks[*row.id];
      rank_names_[*row.id] = name;
      // An empty colour cell keeps the present colour, so it is never a difference by itself.
      const std::string c = color.empty() ? r.color : color;
      std::optional<Rights> rights;
      // Left unset when the row brings no different rights, and for rank 3 in any case: a row can
      // change that rank's name and colour but not its rights.
      if (*row.id != 3 && row.rights.bits != r.rights) rights = without_administer(row.rights);
      if (name != r.name || c != r.color || rights) {
        change("update", "role", name, rights ? rights_detail(*rights) : "name or colour");
        op(ImportOp::RankEdit{*row.id, name, c, rights});
      }
    } else if (row.kind == "custom") {
      // An id an earlier row matched matches no later one.
      const store::CustomRole* m = nullptr;
      // The id goes before the name, which is what lets a row rename a role: id 7 with a new name
      // is an update of role 7. A row with no id, or with one that finds no free role, can still
      // match by name below.
      if (row.id)
        for (const auto& r : snap_.roles)
          if (r.id == *row.id && !matched.contains(r.id)) m = &r;
      if (!m)
        for (const auto& r : snap_.roles)
          if (!matched.contains(r.id) && equal_ignoring_ascii_case(r.name, name)) {
            m = &r;
            break;
          }
      // Masked before the comparison, so a row that differs from the stored rights only by adding
      // administer plans no update.
      const Rights rights = without_administer(row.rights);
      if (m) {
        matched.insert(m->id);
        // Swaps the old name for the new one, so channel and member rows in the same document have
        // to use the new name.
        remove_role_name(m->name);
        role_names_.push_back(name);
        const std::string c = color.empty() ? m->color : color;
        if (name != m->name || c != m->color || rights.bits != m->rights) {
          change("update", "role", name, rights_detail(rights));
          op(ImportOp::RoleUpdate{m->id, name, c, rights});
        }
      } else {
        role_names_.push_back(name);
        change("create", "role", name, rights_detail(rights));
        op(ImportOp::RoleCreate{name, color.empty() ? "#7EE787" : color, rights});
      }
    } else {
      error(row.row, "kind must be rank or custom, not " + in_quotes(row.kind));
    }
  }
  for (const auto& r : snap_.roles) {
    if (matched.contains(r.id)) continue;
    remove_role_name(r.name);
    change("delete", "role", r.name, "");
    op(ImportOp::RoleDelete{r.id});
  }
  // The creates run before the deletes, so the roles they leave behind count too.
  const auto created = static_cast<std::size_t>(std::count_if(
      plan_.ops.begin(), plan_.ops.end(), [](const ImportOp& o) { return std::holds_alternative<ImportOp::RoleCreate>(o.step); }));
  // The total is the peak during the import, not the result: with 3 stored roles, 2 of them
  // deleted, and 2 created, the check sees 5 and not 3. The message names no row because the fault
  // belongs to the document as a whole.
  if (snap_.roles.size() + created > roles::kMaxCustomRoles)
    plan_.errors.push_back("more than " + std::to_string(roles::kMaxCustomRoles) + " custom roles");
}

// Matches rows to channels and collects the steps, decides which unlisted channels go, fills in
// missing parents, and then tries it all on a copy of the tree. Change entries are added along the
// way, but steps reach the plan only when the whole trial has passed.
void Planner::channels(const std::vector<ChannelRow>& rows) {
  server_.with_state([&](server::State& st) {
    std::vector<ExistingChannel> existing;
    {
      // These pointers lead into the live tree and are used only inside with_state. The lobby and
      // temporary channels are left out, so no row can match them and no delete step is planned
      // for one of them.
      std::vector<const server::ChannelEntry*> list;
      for (const auto& [id, e] : st.channels().all())
        if (id != server::kLobby && !e.info.temporary) list.push_back(&e);
      std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->info.order < b->info.order; });
      for (auto* e : list)
        existing.push_back({e->info.id, st.channels().path(e->info.id), e->password_hash.has_value(), e->info.min_role,
                            e->info.allowed_roles, e->info.parent});
    }
    std::set<std::string> seen;
    // Runs parallel to `existing`. True means the channel stays: first for those a row matched,
    // later also for unlisted ones above a listed path.
    std::vector<bool> matched(existing.size(), false);
    // A matched channel's path once the renames are done.
    std::vector<std::string> after(existing.size());
    std::vector<std::pair<std::string, std::uint64_t>> creates;
    std::vector<std::string> listed;
    std::vector<ChannelStep> renames, settings;
    // The rows that name an existing channel: after the steps, each path must
    // still lead to its channel.
    struct Kept {
      std::uint32_t id;
      std::uint64_t row;
      std::string path;
    };
    std::vector<Kept> kept;
    std::map<std::uint32_t, std::size_t> index_of;
    for (std::size_t k = 0; k < existing.size(); ++k) index_of[existing[k].id] = k;
    // The parent's path as the rows so far leave it.
    auto parent_now = [&](std::size_t k) {
      auto it = index_of.find(existing[k].parent);
      // A parent outside `existing` cannot have been matched by a row, so the text of the old path
      // decides.
      if (it == index_of.end()) return parent_of(existing[k].path);
      return matched[it->second] ? after[it->second] : existing[it->second].path;
    };

    for (const auto& row : rows) {
      std::string path;
      bool bad = false;
      {
        // Normalises the path: " Games / / Chess " becomes "Games/Chess". The loop runs one
        // position past the end so that the last part is closed like the others.
        std::size_t start = 0;
        for (std::size_t i = 0; i <= row.path.size(); ++i) {
          if (i < row.path.size() && row.path[i] != '/') continue;
          auto part = trim_white_space(std::string_view(row.path).substr(start, i - start));
          start = i + 1;
          if (part.empty()) continue;
          if (!text::valid_channel_name(part)) bad = true;
          if (!path.empty()) path += '/';
          path += part;
        }
      }
      if (bad || path.empty()) {
        error(row.row, "invalid channel path " + in_quotes(row.path));
        continue;
      }
      if (!seen.insert(text::lower(path)).second) {
        error(row.row, "channel " + in_quotes(path) + " appears twice");
        continue;
      }
      auto min = rank(row.min_role);
      if (!min) {
        error(row.row, "unknown rank " + in_quotes(row.min_role));
        continue;
      }
      // role_names_ already reflects the role rows: a role created by this document is accepted,
      // and one it deletes is unknown.
      auto unknown = std::find_if(row.only_for.begin(), row.only_for.end(),
                                  [&](const std::string& n) { return !has_name(role_names_, n); });
      if (unknown != row.only_for.end()) {
        error(row.row, "unknown role " + in_quotes(*unknown) + " in only_for");
        continue;
      }
      std::optional<std::size_t> m;
      // As with roles, the id goes first and the path, in any case, is the fallback. A channel
      // matched by an earlier row is passed over in both searches.
      if (row.id)
        for (std::size_t k = 0; k < existing.size(); ++k)
          if (existing[k].id == *row.id && !matched[k]) m = k;
      if (!m)
        for (std::size_t k = 0; k < existing.size(); ++k)
          if (!matched[k] && equal_ignoring_ascii_case(existing[k].path, path)) {
            m = k;
            break;
          }
      listed.push_back(path);
      ExistingChannel now;  // a new channel: no password, rank 0, open to all
      if (!m) {
        change("create", "channel", path, "");
        creates.emplace_back(path, row.row);
      } else {
        const auto& e = existing[*m];
        matched[*m] = true;
        after[*m] = e.path;
        now = e;
        kept.push_back({e.id, row.row, path});
        // The comparison is exact, so "games" to "Games" is a rename too. Only the last part may
        // change. For a parent renamed in the same document, its row has to come first: with "A"
        // already renamed to "X", the row for "A/B" may say "X/C", but placed above that row it is
        // refused as a move.
        if (e.path != path) {
          // Under its parent's old path or under the new one a row above gave it.
          const auto parent = parent_of(path);
          if (!equal_ignoring_ascii_case(parent_of(e.path), parent) &&
              !equal_ignoring_ascii_case(parent_now(*m), parent)) {
            error(row.row, "moving " + in_quotes(e.path) + " to another parent is not supported; change only the last part of the path");
            continue;
          }
          change("rename", "channel", e.path, "to " + in_quotes(last_part(path)));
          renames.push_back({ImportOp::ChannelRename{e.id, last_part(path)}, row.row, path});
          after[*m] = path;
        }
      }
      // The words are recognised in any case. Empty, "no" and "nee" mean no password, "yes" and
      // "ja" keep the present one, and other text is a new password, passed on trimmed but with
      // its case intact.
      const std::string given(trim_white_space(row.password));
      const auto password = text::lower(given);
      if (password.empty() || password == "no" || password == "nee") {
        if (now.password) {
          change("update", "channel", path, "password removed");
          settings.push_back({ImportOp::ChannelPassword{path, std::nullopt}, row.row, path});
        }
      } else if (password == "yes" || password == "ja") {
        if (!now.password) {
          error(row.row, in_quotes(path) + " has no password yet: type the new password instead of yes");
          continue;
        }
      } else {
        // This and the other settings name the channel by path and not by id, because a channel
        // the import creates has no id while the plan is being made.
        change("update", "channel", path, "new password");
        settings.push_back({ImportOp::ChannelPassword{path, given}, row.row, path});
      }
      if (*min != now.min_role) {
        change("update", "channel", path, "minimum rank " + std::to_string(*min));
        settings.push_back({ImportOp::ChannelMinRank{path, *min}, row.row, path});
      }
      // Compared as lower-case sets, so the order, case or repetition of names in only_for is no
      // change. An empty cell for a channel limited to some roles opens it to all.
      std::set<std::string> wanted;
      for (const auto& n : row.only_for) wanted.insert(text::lower(n));
      if (wanted != role_set(now.allowed)) {
        std::string names;
        for (const auto& n : row.only_for) names += (names.empty() ? "" : ", ") + n;
        change("update", "channel", path, row.only_for.empty() ? "open to all roles" : "only for " + names);
        settings.push_back({ImportOp::ChannelRoles{path, row.only_for}, row.row, path});
      }
    }

    // An unmatched channel above a listed path stays: deleting it would take
    // the listed channel with it.
    auto is_prefix = [](std::string_view parent, std::string_view path) {
      // The slash must follow directly: "Games" is above "Games/Chess" but not above "Gameshow".
      return path.size() > parent.size() && path[parent.size()] == '/' &&
             equal_ignoring_ascii_case(path.substr(0, parent.size()), parent);
    };
    for (std::size_t k = 0; k < existing.size(); ++k) {
      if (matched[k]) continue;
      for (const auto& p : listed)
        if (is_prefix(existing[k].path, p)) matched[k] = true;
      // Lets the search for missing parents below see this channel as present, so that it is not
      // created a second time.
      if (matched[k]) after[k] = existing[k].path;
    }
    std::vector<ChannelStep> deletes;
    for (std::size_t k = 0; k < existing.size(); ++k) {
      if (matched[k]) continue;
      change("delete", "channel", existing[k].path, "");
      bool below = false;
      // Each deleted channel gets its own entry in the change list, but only the topmost gets a
      // step. With "Games" and "Games/Chess" both going, there are two changes and one delete,
      // since that delete takes the branch.
      for (std::size_t j = 0; j < existing.size(); ++j)
        if (j != k && !matched[j] && existing[k].path.starts_with(existing[j].path + "/")) below = true;
      if (!below) deletes.push_back({ImportOp::ChannelDelete{existing[k].id}, 0, existing[k].path});
    }

    // Sorted by the number of slashes, so parents come before their children wherever their rows
    // stand. Rows of equal depth keep their order.
    std::stable_sort(creates.begin(), creates.end(), [](const auto& a, const auto& b) {
      return std::count(a.first.begin(), a.first.end(), '/') < std::count(b.first.begin(), b.first.end(), '/');
    });
    std::vector<ChannelStep> made;
    std::set<std::string> planned;
    for (const auto& [path, row] : creates) {
      std::size_t at = 0;
      // Walks the path from its first part to the whole of it, planning what is missing. With only
      // "A" present, "A/B/C" gives creates for "A/B" and "A/B/C"; a later "A/B/D" adds just
      // itself, because `planned` already holds "A/B". A parent made this way has a step but no
      // entry in the change list.
      while (true) {
        auto slash = path.find('/', at);
        auto prefix = path.substr(0, slash);
        // A renamed channel is there under its new path by the time the
        // creates run, and no longer under its old one.
        bool exists = false;
        for (std::size_t k = 0; k < existing.size(); ++k)
          if (matched[k] && equal_ignoring_ascii_case(after[k], prefix)) exists = true;
        if (!exists && planned.insert(text::lower(prefix)).second)
          made.push_back({ImportOp::ChannelCreate{prefix}, row, prefix});
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
    }

    // The steps run once on a copy of the tree, by the rules the executor
    // applies: a step that would fail there refuses the document now, before
    // anything has changed, instead of stopping the import half-way.
    // Only a document without faults so far: its plan is whole. The first
    // step that fails is reported; what follows it would run on a tree the
    // import could not have made.
    if (!plan_.errors.empty()) return;
    server::ChannelTree tree = st.channels();
    auto run = [&](const std::vector<ChannelStep>& list) {
      for (const auto& s : list)
        if (auto fault = try_step(tree, s.step)) {
          error(s.row, in_quotes(s.path) + ": " + *fault);
          return false;
        }
      return true;
    };
    // The order carries meaning. Deletes free names that renames and creates may take, and creates
    // were worked out against the paths after the renames. Settings wait until last because they
    // find their channel by path.
    if (!run(deletes) || !run(renames) || !run(made)) return;
    // With "A" renamed to "X", a row that still says "A/B" is refused here, and the message names
    // "X/B". This has to come before the settings, which could otherwise land on whichever channel
    // holds that path.
    for (const auto& k : kept)
      if (channel_in(tree, k.path) != k.id)
        error(k.row, in_quotes(k.path) + " would be " + in_quotes(tree.path(k.id)) + " after the renames; write that path");
    if (!plan_.errors.empty() || !run(settings)) return;
    // Added in the order in which they were tried; the trial proves nothing for another order.
    for (auto* list : {&deletes, &renames, &made, &settings})
      for (auto& s : *list) op(std::move(s.step));
  });
}

// Changes only people the rows name; a stored member without a row is left alone. A row has all
// its names checked before its first step is added, so a faulty row plans nothing.
void Planner::members(const std::vector<MemberRow>& rows) {
  // The State lock comes before the store's everywhere: the connected keys
  // are copied first, so the two are never held together here.
  auto connected = server_.with_state([](server::State& st) {
    std::vector<Bytes> keys;
    for (const auto& [id, e] : st.sessions().all()) keys.push_back(e.user.identity_key);
    return keys;
  });
  // Used only when the store does not know the fingerprint, so that someone connected who has no
  // stored rank or roles can still be given them.
  std::map<std::string, Bytes> by_fingerprint;
  for (auto& k : connected) by_fingerprint.emplace(store::key_fingerprint(k), k);

  server_.with_store([&](store::Store& st) {
    // Every stored key's fingerprint once, as key_for_fingerprint would find
    // them: a fingerprint is costly, and a setup may list thousands of people.
    std::map<std::string, Bytes> stored;
    for (const auto& [key, m] : st.members) stored.emplace(store::key_fingerprint(key), key);
    for (const auto& [key, h] : st.member_roles) stored.emplace(store::key_fingerprint(key), key);
    stored.erase("");
    for (const auto& row : rows) {
      // Spaces and lower case are accepted: "ab12 cd34" is looked up as "AB12CD34".
      std::string fp;
      for (char c : row.fingerprint)
        if (c != ' ') fp += c;
      fp = text::upper(fp);
      std::optional<Bytes> key;
      if (auto it = stored.find(fp); it != stored.end()) key = it->second;
      if (!key) {
        auto it = by_fingerprint.find(fp);
        if (it != by_fingerprint.end()) key = it->second;
      }
      if (!key) {
        // An unknown person is a skipped entry and not an error, so one such row does not refuse
        // the document.
        change("skip", "member", row.name, "unknown fingerprint " + fp);
        continue;
      }
      auto unknown = std::find_if(row.custom_roles.begin(), row.custom_roles.end(),
                                  [&](const std::string& n) { return !has_name(role_names_, n); });
      if (unknown != row.custom_roles.end()) {
        error(row.row, "unknown role " + in_quotes(*unknown));
        continue;
      }
      // An empty rank cell leaves the rank as it is, unlike an empty role list, which takes all of
      // the person's custom roles away.
      if (!trim_white_space(row.rank).empty()) {
        auto r = rank(row.rank);
        if (!r) {
          error(row.row, "unknown rank " + in_quotes(row.rank));
          continue;
        }
        // A key found through its roles or a connection may have no member record. The rank is
        // then planned whatever its number.
        auto stored = st.members.find(*key);
        if (stored == st.members.end() || stored->second.rank != *r) {
          change("update", "member", row.name, "rank " + std::to_string(*r));
          op(ImportOp::MemberRank{to_hex(*key), row.name, *r});
        }
      }
      // Both directions of the difference become steps: someone who has "a" and "b" and should
      // have "b" and "c" gets "c" and loses "a".
      const auto current = role_set(store::custom_roles_of(st, *key));
      std::set<std::string> wanted;
      for (const auto& n : row.custom_roles) wanted.insert(text::lower(n));
      for (const auto& n : wanted)
        if (!current.contains(n)) {
          change("update", "member", row.name, "gets " + n);
          op(ImportOp::MemberRole{fp, n, true});
        }
      for (const auto& n : current)
        if (!wanted.contains(n)) {
          change("update", "member", row.name, "loses " + n);
          op(ImportOp::MemberRole{fp, n, false});
        }
    }
  });
}

// Checks the rows first, without the medal lock, and groups them by fingerprint. Then each group
// is compared with that person's stored medals, and stored ones without a row are taken away.
// People without a valid row keep what they have.
void Planner::medals(const std::vector<MedalRow>& rows) {
  // Points into the caller's rows, which outlive the groups, and keeps the checked texts beside
  // them.
  struct Wanted {
    const MedalRow* row;
    medals::Checked checked;
    std::optional<std::uint64_t> date;
  };
  std::map<std::string, std::vector<Wanted>> groups;
  for (const auto& row : rows) {
    // Medal rows keep their prefix also as row 0.
    auto fault = [&](std::string_view m) { plan_.errors.push_back("row " + std::to_string(row.row) + ": " + std::string(m)); };
    auto fp = text::normalize_fingerprint(row.fingerprint);
    if (fp.empty()) {
      fault("no fingerprint");
      continue;
    }
    std::optional<std::uint64_t> date;
    if (!trim_white_space(row.date).empty()) {
      date = date_from_text(row.date);
      if (!date) {
        fault("date " + row.date + " is not YYYY-MM-DD");
        continue;
      }
    }
    auto checked = medals::check(row.title, row.icon, row.event);
    if (!checked) {
      fault(checked.error().text());
      continue;
    }
    groups[fp].push_back({&row, std::move(*checked), date});
  }
  server_.with_medals([&](medals::MedalStore& store) {
    for (const auto& [fp, wanted] : groups) {
      const auto current = medals::of(store, fp);
      std::vector<bool> matched(current.size(), false);
      std::vector<SetupChange> creates;
      std::vector<ImportOp::Step> gives;
      for (const auto& w : wanted) {
        // A stored medal answers for one row only, so two identical rows need two stored medals.
        // An id narrows the search but title, icon and event must match as well: a changed title
        // means a new medal and the old one taken. A difference in date or giver alone plans
        // nothing.
        bool found = false;
        for (std::size_t k = 0; k < current.size() && !found; ++k) {
          const auto& m = current[k];
          if (matched[k] || (w.row->id && *w.row->id != m.id)) continue;
          if (m.title == w.checked.title && m.icon == w.checked.icon && m.event == w.checked.event)
            found = matched[k] = true;
        }
        if (found) continue;
        creates.push_back({"create", "medal", w.row->name, w.checked.title});
        gives.push_back(ImportOp::MedalGive{fp, w.row->name, w.checked.title, w.checked.icon, w.checked.event, w.date,
                                            w.row->given_by});
      }
      // Counts what the person ends up with: 10 stored, 4 of them matched, and 3 new makes 7. Over
      // the limit, neither changes nor steps are added for this person, which is why the new ones
      // were held back until here.
      const auto kept = static_cast<std::size_t>(std::count(matched.begin(), matched.end(), true));
      if (kept + gives.size() > medals::kPerPerson) {
        plan_.errors.push_back(fp + ": more than 24 medals");
        continue;
      }
      for (auto& c : creates) plan_.changes.push_back(std::move(c));
      // Takes go into the plan before gives, so the number of medals does not rise above the limit
      // between two steps.
      for (std::size_t k = 0; k < current.size(); ++k) {
        if (matched[k]) continue;
        change("delete", "medal", current[k].name, current[k].title);
        op(ImportOp::MedalTake{current[k].id});
      }
      for (auto& g : gives) op(std::move(g));
    }
  });
}

}  // namespace

// Takes a copy of ranks and roles and runs the sections that the setup contains. An absent section
// changes nothing, while an empty list of roles or channels means that none should remain.
ImportPlan plan(server::Server& server, const Setup& setup) {
  auto snap = server.with_store([](store::Store& st) {
    Snapshot s;
    // Produces four entries even if the store has no record for a rank; its name and colour are
    // then empty. Planner relies on that when it indexes by rank number.
    for (std::uint32_t r = 0; r < 4; ++r) {
      store::RankRole rec{r, "", "", store::rights_for(st, r, {})};
      for (const auto& x : st.ranks)
        if (x.id == r) {
          rec.name = x.name;
          rec.color = x.color;
        }
      s.ranks.push_back(std::move(rec));
    }
    s.roles = st.custom_roles;
    return s;
  });
  Planner p(server, std::move(snap));
  // First, because the sections below resolve rank and role names through the lists this call
  // updates.
  if (setup.roles) p.roles(*setup.roles);
  if (setup.channels) p.channels(*setup.channels);
  if (setup.members) p.members(*setup.members);
  if (setup.medals) p.medals(*setup.medals);
  return p.finish();
}

}  // namespace korvan::exchange
