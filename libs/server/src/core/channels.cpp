/*
 * Keeps the channel tree as a flat map from id to entry, where parent 0 means top level and the
 * Lobby is a fixed entry. The constructor rebuilds the tree from stored slash-joined paths and
 * their ids, and permanent_paths, permanent_ids and options turn it back into paths for storing.
 * New channels pass through a trimmed name, check_new and find_child before add picks an id. The
 * access check at the end does not touch the tree and works on plain rank and role values.
 */
#include "korvan/server/core/channels.hpp"

#include <algorithm>
#include <set>

#include "korvan/base/unicode.hpp"
#include "korvan/proto/error_code.hpp"
#include "korvan/server/records/text.hpp"

namespace korvan::server {
namespace {

using proto::ErrorCode;

proto::Error err(ErrorCode code, const char* text) { return proto::Error{wire(code), text}; }

// Expects text already in lower case. The literal is split after \xa9 because the following e is a
// hex digit and would otherwise join the escape.
bool is_lobby_alias(const std::string& lowered) {
  return lowered == "lobby" || lowered == "entree" || lowered == "entr\xc3\xa9" "e" || lowered == "entrada";
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    auto length = slash == std::string::npos ? std::string::npos : slash - start;
    // "Games / Chess" gives "Games" and "Chess". Empty parts are kept: "a//b" gives three parts
    // and an empty path gives one, so the constructor's name check sees them.
    parts.emplace_back(trim_white_space(std::string_view(path).substr(start, length)));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

ChannelTree::ChannelTree(const std::vector<std::string>& paths, const ChannelIds& ids) {
  // The map is still empty, so add gives the Lobby id 1, and this has to come before any stored
  // path is placed.
  add(0, "Lobby", false);
  // Stored ids are collected before any path is placed, so a path without an id cannot take a
  // number that belongs to a later path. Ids up to kLobby or above kMaxChannels are ignored.
  std::set<std::uint32_t> kept;
  for (auto& [_, id] : ids)
    if (id > kLobby && id <= kMaxChannels) kept.insert(id);
  auto id_for = [&](const std::string& key) {
    // A stored id is used once: if two paths name the same id, the first one placed keeps it and
    // the other gets the lowest number that is neither in use nor kept.
    if (auto it = ids.find(key); it != ids.end() && kept.contains(it->second) && !entries_.contains(it->second))
      return it->second;
    std::uint32_t id = kLobby + 1;
    while (entries_.contains(id) || kept.contains(id)) ++id;
    return id;
  };
  for (auto& path : paths) {
    auto parts = split_path(path);
    // A path with more than four levels or with one invalid name is skipped as a whole, before any
    // of its parts is created.
    if (parts.size() > 4) continue;
    if (!std::all_of(parts.begin(), parts.end(), [](auto& p) { return text::valid_channel_name(p); })) continue;
    std::uint32_t parent = 0;
    for (auto& part : parts) {
      // Ancestors are shared and made on demand: "A/B" alone creates both A and B, and a following
      // "A/C" reuses A.
      if (auto id = find_child(parent, part)) {
        parent = *id;
        continue;
      }
      // The limit counts the Lobby too. Ancestors already created from this path stay when it is
      // reached.
      if (entries_.size() >= kMaxChannels) break;
      parent = insert(id_for(parent == 0 ? part : this->path(parent) + "/" + part), parent, part, false);
    }
  }
  // Stored ids that no path claimed stay blocked for add, so a new channel cannot inherit the
  // number of one that is gone until release_set_aside is called.
  for (auto id : kept)
    if (!entries_.contains(id)) set_aside_.insert(id);
}

// Once this returns, add may give these numbers to new channels. A second call returns an empty
// list.
std::vector<std::uint32_t> ChannelTree::release_set_aside() {
  std::vector<std::uint32_t> ids(set_aside_.begin(), set_aside_.end());
  set_aside_.clear();
  return ids;
}

// Picks the lowest free number: with 1, 2 and 4 in use and 3 set aside, the new id is 5. Numbers
// of removed channels are therefore used again.
std::uint32_t ChannelTree::add(std::uint32_t parent, const std::string& name, bool temporary) {
  std::uint32_t id = 1;
  while (entries_.contains(id) || set_aside_.contains(id)) ++id;
  return insert(id, parent, name, temporary);
}

// The order is one above the highest present, so a new channel sorts last. The id must be free,
// since emplace leaves an existing entry as it was.
std::uint32_t ChannelTree::insert(std::uint32_t id, std::uint32_t parent, const std::string& name, bool temporary) {
  std::uint32_t order = 0;
  for (auto& [_, e] : entries_) order = std::max(order, e.info.order);
  ChannelEntry e;
  e.info.id = id;
  e.info.parent = parent;
  e.info.name = name;
  e.info.temporary = temporary;
  e.info.order = order + 1;
  e.info.allow_links = true;
  e.info.allow_images = true;
  entries_.emplace(id, std::move(e));
  return id;
}

// Names are compared in lower case, among the children of one parent only. At top level the
// Lobby's aliases resolve to the Lobby, so create refuses "Entrada" there as already existing,
// while deeper down it is an ordinary name.
std::optional<std::uint32_t> ChannelTree::find_child(std::uint32_t parent, const std::string& name) const {
  auto lowered = text::lower(name);
  if (parent == 0 && is_lobby_alias(lowered)) return kLobby;
  for (auto& [id, e] : entries_)
    if (e.info.parent == parent && text::lower(e.info.name) == lowered) return id;
  return std::nullopt;
}

expected<void, proto::Error> ChannelTree::check_new(std::uint32_t parent) const {
  if (parent != 0) {
    if (parent == kLobby || !entries_.contains(parent))
      return unexpected(err(ErrorCode::no_channel, "parent channel does not exist"));
    // Counts the levels above the parent. For A/B/C as parent that is 2, so a fourth level is
    // allowed; for A/B/C/D it is 3, so a fifth is refused. The walk ends at parent 0, which is no
    // entry, and the break bounds it in any case.
    int ancestors = 0;
    for (auto it = entries_.find(entries_.at(parent).info.parent); it != entries_.end();
         it = entries_.find(it->second.info.parent))
      if (++ancestors > 2) break;
    if (ancestors > 2) return unexpected(err(ErrorCode::not_allowed, "nested too deep"));
  }
  if (entries_.size() >= kMaxChannels) return unexpected(err(ErrorCode::not_allowed, "too many channels"));
  return {};
}

expected<proto::Channel, proto::Error> ChannelTree::create(std::uint32_t parent, const std::string& raw) {
  std::string name(trim_white_space(raw));
  if (!text::valid_channel_name(name)) return unexpected(err(ErrorCode::invalid_request, "invalid channel name"));
  if (auto r = check_new(parent); !r) return unexpected(r.error());
  if (find_child(parent, name)) return unexpected(err(ErrorCode::not_allowed, "name already exists"));
  return entries_.at(add(parent, name, false)).info;
}

expected<proto::Channel, proto::Error> ChannelTree::create_temp(std::uint32_t owner, std::uint32_t parent,
                                                                const std::string& raw) {
  std::string name(trim_white_space(raw));
  if (!text::valid_channel_name(name)) return unexpected(err(ErrorCode::invalid_request, "invalid channel name"));
  if (auto r = check_new(parent); !r) return unexpected(r.error());
  // Counted afresh from the entries, so a pruned or removed channel frees its place at once. The
  // fourth channel of one owner is refused.
  auto owned = std::count_if(entries_.begin(), entries_.end(), [&](auto& c) { return c.second.owner == owner; });
  if (owned >= 3) return unexpected(err(ErrorCode::not_allowed, "too many temporary channels"));
  if (find_child(parent, name)) return unexpected(err(ErrorCode::not_allowed, "name already exists"));
  auto& e = entries_.at(add(parent, name, true));
  e.owner = owner;
  return e.info;
}

expected<proto::Channel, proto::Error> ChannelTree::rename(std::uint32_t id, const std::string& raw) {
  std::string name(trim_white_space(raw));
  if (!text::valid_channel_name(name)) return unexpected(err(ErrorCode::invalid_request, "invalid channel name"));
  if (id == kLobby) return unexpected(err(ErrorCode::not_allowed, "the lobby cannot be renamed"));
  auto it = entries_.find(id);
  if (it == entries_.end()) return unexpected(err(ErrorCode::no_channel, "channel does not exist"));
  // The match may be the channel itself, as when only the case changes from "chess" to "Chess";
  // that must pass.
  auto other = find_child(it->second.info.parent, name);
  if (other && *other != id) return unexpected(err(ErrorCode::not_allowed, "name already exists"));
  // Paths are built from the names on demand, so this one change also gives every descendant a new
  // path, and with it new keys in permanent_ids and options.
  it->second.info.name = name;
  return it->second.info;
}

// Replaces all of these options together, so a caller changing one of them must pass the current
// values of the others. An unknown id returns false.
bool ChannelTree::set_options(std::uint32_t id, const ChannelOptionsView& options) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  auto& c = it->second;
  c.password_hash = options.password_hash;
  // The public info carries just the flag; the hash itself stays on the entry. The two must change
  // together.
  c.info.has_password = options.password_hash.has_value();
  c.info.min_role = std::min<std::uint32_t>(options.min_role, 3);
  c.info.allowed_roles = options.roles;
  c.info.chat_off = options.chat_off;
  return true;
}

// True means that something changed. An unknown id and a value already set both give false.
bool ChannelTree::set_ai(std::uint32_t id, bool on) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.info.ai == on) return false;
  it->second.info.ai = on;
  return true;
}

// Climbs from the channel to the top, collecting names leaf first, then joins them in reverse.
// Stopping at five names keeps the walk finite even if parents formed a loop. An unknown id gives
// an empty string.
std::string ChannelTree::path(std::uint32_t id) const {
  std::vector<const std::string*> names;
  for (auto it = entries_.find(id); it != entries_.end() && names.size() < 5;
       it = entries_.find(it->second.info.parent))
    names.push_back(&it->second.info.name);
  std::string out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!out.empty()) out += '/';
    out += **n;
  }
  return out;
}

// Compares whole paths exactly, case included, and knows no Lobby aliases, unlike find_child.
std::optional<std::uint32_t> ChannelTree::find_by_path(const std::string& wanted) const {
  for (auto& [id, e] : entries_)
    if (path(id) == wanted) return id;
  return std::nullopt;
}

std::vector<std::string> ChannelTree::permanent_paths() const {
  std::vector<const ChannelEntry*> list;
  for (auto& [id, e] : entries_)
    if (id != kLobby && !e.info.temporary) list.push_back(&e);
  // A parent is inserted before its children and so has the lower order. Sorting by it lets the
  // constructor meet "A" before "A/B" and give the channels the same sequence again.
  std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->info.order < b->info.order; });
  std::vector<std::string> out;
  for (auto* e : list) out.push_back(path(e->info.id));
  return out;
}

ChannelIds ChannelTree::permanent_ids() const {
  ChannelIds out;
  for (auto& [id, e] : entries_)
    if (id != kLobby && !e.info.temporary) out[path(id)] = id;
  return out;
}

std::map<std::string, ChannelOptionsView> ChannelTree::options() const {
  std::map<std::string, ChannelOptionsView> out;
  for (auto& [id, e] : entries_) {
    if (e.info.temporary) continue;
    // Channels without any restriction are left out, so a missing path means the defaults. The
    // Lobby can appear here, though permanent_ids leaves it out.
    if (!e.password_hash && e.info.min_role == 0 && e.info.allowed_roles.empty() && !e.info.chat_off) continue;
    out[path(id)] = ChannelOptionsView{e.password_hash, e.info.min_role, e.info.allowed_roles, e.info.chat_off};
  }
  return out;
}

std::vector<std::uint32_t> ChannelTree::subtree(std::uint32_t id) const {
  if (!entries_.contains(id)) return {};
  std::vector<std::uint32_t> out{id};
  // The list grows while it is being scanned, which walks the tree level by level. A parent
  // therefore stands before all its descendants, which remove relies on.
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto& [child, e] : entries_)
      if (e.info.parent == out[i] && child != out[i]) out.push_back(child);
  return out;
}

// Goes through the list backwards, so a list from subtree loses its children before their parents,
// and the result has that order too. The Lobby, unknown ids and repeats are skipped.
std::vector<std::uint32_t> ChannelTree::remove(const std::vector<std::uint32_t>& ids) {
  std::vector<std::uint32_t> removed;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (*it == kLobby || !entries_.contains(*it)) continue;
    entries_.erase(*it);
    removed.push_back(*it);
  }
  return removed;
}

// Climbs from a channel that may have become empty. With temporary B inside temporary A and nobody
// in either, B goes first, which leaves A without children, so A goes next. The climb ends at the
// first channel that is occupied, permanent or still has children.
std::vector<std::uint32_t> ChannelTree::prune(std::uint32_t c, const std::function<bool(std::uint32_t)>& occupied) {
  std::vector<std::uint32_t> removed;
  for (;;) {
    auto it = entries_.find(c);
    if (it == entries_.end() || occupied(c)) break;
    bool has_children =
        std::any_of(entries_.begin(), entries_.end(), [&](auto& e) { return e.second.info.parent == c; });
    // The Lobby is never temporary, so it always stays.
    if (has_children || !it->second.info.temporary) {
      // The channel stays but nobody is in it, so its group state is reset and does not carry over
      // to whoever joins next.
      it->second.group.reset();
      break;
    }
    // Read before the erase, which invalidates the iterator.
    std::uint32_t parent = it->second.info.parent;
    entries_.erase(it);
    removed.push_back(c);
    c = parent;
  }
  return removed;
}

// Null for an unknown id. The pointer must not be kept across remove or prune, which may erase the
// entry.
const ChannelEntry* ChannelTree::find(std::uint32_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

GroupState* ChannelTree::group(std::uint32_t id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.group;
}

}  // namespace korvan::server

namespace korvan::access {

// The result depends on the order of the tests. With min_role 1 and allowed roles 7 and 9, rank 2
// holding role 9 gives 1 with role 9 listed, and rank 2 without either role gives 4. Rank 0 gives
// 3 even when it holds role 9, because a matching role does not make up for the rank.
Outcome check(std::uint64_t rights, std::uint32_t rank, const std::vector<std::uint32_t>& held, std::uint32_t min_role,
              const std::vector<std::uint32_t>& allowed_roles) {
  std::vector<std::uint32_t> matching;
  for (auto r : allowed_roles)
    if (std::find(held.begin(), held.end(), r) != held.end()) matching.push_back(r);
  // This bit passes whatever the rank and roles are; the matching roles are still reported.
  if (rights & (1u << 6)) return {0, matching};
  if (!allowed_roles.empty() && rank >= min_role) return matching.empty() ? Outcome{4, {}} : Outcome{1, matching};
  if (rank >= min_role) return {2, {}};
  return {3, {}};
}

}  // namespace korvan::access
