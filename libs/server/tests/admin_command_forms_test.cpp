// Every method, given random valid arguments, reads to the same command
// whichever way it is written: as an object with its keys shuffled, "cmd"
// anywhere and unknown keys among them, as an array, as bytes, and as a
// parsed value; and what the command writer makes of it reads back the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "admin_command_cases.hpp"

namespace korvan::admin::testing {
namespace {

using json::Value;

// Each method's keys in their positional order, with their types.
struct Schema {
  std::string_view method;
  // Space-separated name:type items, cut apart by keys_of. A leading '?' lets the value be null,
  // [T] is a list of T, and the remaining words must be ones Gen::of has a branch for; an unknown
  // word fails the test at run time.
  std::string_view keys;
};
// Rows stand in the order of the Command alternatives: the test compares each row number with
// index(), so a new method goes in at its own index. Key order within a row matters too, because
// as_array writes the values in it: "user.move" with session 1 and channel 2 becomes
// ["user.move",1,2].
constexpr Schema kSchemas[] = {
    {"status", ""},
    {"users.list", ""},
    {"channels.list", ""},
    {"channel.create", "name:str parent:u32"},
    {"channel.rename", "id:u32 name:str"},
    {"channel.delete", "id:u32"},
    {"user.move", "session:u32 channel:u32"},
    {"user.kick", "session:u32 reason:str"},
    {"password.set", "password:?str logout_all:bool"},
    {"user.admit", "session:u32 role:u32"},
    {"user.ban", "session:u32 reason:str until_unix:u64 by_ip:bool"},
    {"bans.list", ""},
    {"ban.remove", "id:i64"},
    {"server.admit_required", "on:bool"},
    {"server.max_users", "max:u32"},
    {"update.status", ""},
    {"update.check", ""},
    {"update.now", "force:bool"},
    {"update.settings", "auto_app:?bool auto_server:?bool"},
    {"server.port", "port:u16"},
    {"channel.password", "id:u32 password:?str"},
    {"channel.min_role", "id:u32 role:u32"},
    {"server.key_import", "seed:str"},
    {"channel.chat", "id:u32 on:bool"},
    {"server.rename", "name:str"},
    {"server.public_host", "host:str"},
    {"server.listing", "mode:str description:str contact:str lang:str terms:bool terms_version:str server_lang:str"},
    {"server.direct_known", "on:bool"},
    {"server.relay_limits", "connections_per_minute:u32 entree_guests:u32"},
    {"user.role", "session:u32 role:u32"},
    {"server.newcomer_role", "role:?u32"},
    {"member.role", "key:str name:str role:u32"},
    {"roles.list", ""},
    {"role.edit", "role:u32 name:?str color:?str rights:?[str]"},
    {"role.create", "id:u32 name:str color:str rights:rights"},
    {"role.update", "id:u32 name:str color:str rights:rights"},
    {"role.delete", "id:u32"},
    {"user.custom_role", "session:u32 role:u32 on:bool"},
    {"user.priority", "session:u32 on:bool minutes:u32"},
    {"member.custom_role", "fingerprint:str role:u32 on:bool"},
    {"medals.list", "session:?u32 fingerprint:?str"},
    {"medal.give", "session:?u32 fingerprint:?str name:str title:str icon:str event:str given_by:str date_ms:?u64"},
    {"medal.take", "id:u32 session:?u32 fingerprint:?str"},
    {"floor.get", ""},
    {"floor.set", "plan:plan"},
    {"floor.seat", "session:?u32 fingerprint:?str seat:?u32 label:?str"},
    {"channel.roles", "id:u32 roles:[u32]"},
    {"access.list", "session:?u32 fingerprint:?str"},
    {"ai.get", ""},
    {"ai.set", "settings:ai api_key:?str"},
    {"ai.test", ""},
    {"ai.channels", "add:?str remove:?str"},
    {"announce", "text:str update_version:str seconds:u32"},
    {"invite.create", "rank:u32 custom_roles:[u32] channel:u32 hours:u64 max_uses:u32 note:str"},
    {"invites.list", ""},
    {"invite.revoke", "id:i64"},
    {"setup.export", ""},
    {"setup.import", "setup:setup dry_run:bool"},
    {"blackbox.list", "after:u64"},
    {"replay", "after_ms:u64"},
    {"report", "period:str lang:str"},
    {"reports.list", ""},
    {"problem.report", "note:str code:str send:bool feedback:bool"},
    {"blackbox.verify", ""},
    {"log.tail", "after:u64"},
    {"server.stop", ""},
    {"server.restart", ""},
};

struct Key {
  std::string name;
  std::string type;
};

// "id:u32 name:str" gives {id, u32} and then {name, str}. At the last item find returns npos, so
// substr takes the rest and the layout is emptied to end the loop. An empty layout gives no keys.
// Items need exactly one space between them, since a second space would produce a key with an
// empty name.
std::vector<Key> keys_of(std::string_view layout) {
  std::vector<Key> out;
  while (!layout.empty()) {
    auto end = layout.find(' ');
    auto item = layout.substr(0, end);
    auto colon = item.find(':');
    out.push_back({std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))});
    layout = end == std::string_view::npos ? std::string_view{} : layout.substr(end + 1);
  }
  return out;
}

// One seeded engine feeds every draw, so a run repeats its cases under the same standard library.
// An added schema row or an extra draw shifts all the cases that follow it.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  bool coin() { return pick(2) == 0; }
  // The upper bound is inclusive, so pick(3) gives 0, 1 or 2. n must be at least 1, because n - 1
  // would wrap to the largest size_t for 0.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <class T>
  void shuffle(std::vector<T>& v) {
    std::shuffle(v.begin(), v.end(), rng_);
  }

  Value of(std::string_view type) {
    // The '?' is stripped before the list test, so "?[str]" is null one time in three and
    // otherwise continues as "[str]". Apart from the failure return below, null comes only from
    // optional types, which is what lets as_object and as_array drop nulls without losing a
    // required argument.
    if (type.starts_with('?')) return pick(3) == 0 ? Value() : of(type.substr(1));
    if (type.starts_with('[')) return list(type.substr(1, type.size() - 2));
    if (type == "u16") return Value(unsigned_up_to(65535));
    if (type == "u32") return Value(unsigned_up_to(4294967295u));
    if (type == "u64") return Value(unsigned_up_to(UINT64_MAX));
    if (type == "i64") return signed64();
    if (type == "bool") return Value(coin());
    if (type == "str") return Value(text());
    if (type == "rights") return rights();
    if (type == "plan") return plan();
    if (type == "setup") return setup();
    if (type == "ai") return ai();
    // ADD_FAILURE records the failure and carries on; a fatal ASSERT macro cannot be used in a
    // function that returns a value.
    ADD_FAILURE() << "no generator for " << type;
    return Value();
  }

  // Extra members no reader knows, with values of any shape.
  void add_unknown(std::vector<json::Member>& members, const std::vector<Key>& keys) {
    // Near misses of real keys: other letter case, a trailing space, a digit added. A reader that
    // trimmed or case-folded key names would take one of these for an argument. "cmd" itself is
    // not listed, so the command's own "cmd" stays the only one at its level.
    static constexpr std::string_view names[] = {"comment", "Name", "cmd2", "CMD", "x", "_", "id "};
    for (auto n = pick(3); n > 0; --n) {
      std::string name(names[pick(std::size(names))]);
      // Needed for seats and tables, where "x" is a real key and an extra one would repeat it. Two
      // unknown members may still share a name, so readers have to tolerate that.
      bool known = std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return k.name == name; });
      if (!known) members.push_back({name, junk(2), 0});
    }
  }

  // An object (keys shuffled, unknown ones added) or, sometimes, the
  // positional array of a nested record.
  Value record(std::vector<Key> keys, std::vector<Value> values, bool allow_array = true) {
    // keys and values run in parallel and must have the same length. The array form holds every
    // value in key order and gets no unknown members, as an array has no names to tell an extra
    // element by.
    if (allow_array && coin()) {
      Value arr = Value::array();
      for (auto& v : values) arr.push(std::move(v));
      return arr;
    }
    std::vector<json::Member> members;
    for (std::size_t i = 0; i < keys.size(); ++i) members.push_back({keys[i].name, std::move(values[i]), 0});
    add_unknown(members, keys);
    shuffle(members);
    Value obj = Value::object();
    for (auto& m : members) obj.push(std::move(m.key), std::move(m.value));
    return obj;
  }

 private:
  // Zero and max each get a quarter of the draws directly; a uniform draw over 64 bits would
  // practically never hit either end.
  std::uint64_t unsigned_up_to(std::uint64_t max) {
    switch (pick(4)) {
      case 0: return 0;
      case 1: return max;
      default: return std::uniform_int_distribution<std::uint64_t>(0, max)(rng_);
    }
  }
  Value signed64() {
    switch (pick(5)) {
      case 0: return Value(static_cast<long long>(INT64_MIN));
      case 1: return Value(static_cast<long long>(INT64_MAX));
      case 2: return Value(-1);
      // A default-constructed distribution covers 0 to INT64_MAX, so the negative numbers come
      // from the INT64_MIN and -1 cases above.
      default: return Value(static_cast<long long>(std::uniform_int_distribution<std::int64_t>()(rng_)));
    }
  }
  std::string text() {
    static constexpr std::string_view pool[] = {"",       "Games",          "Café ☕",  "say \"hi\" \\ o/",
                                                "a\tb\nc", "\x01\x1f\x7f", "𝄞 clef", " padded "};
    // Half the strings come from the pool, which exercises escapes, control characters, padding
    // and characters outside ASCII. The others are 0 to 11 printable ASCII characters, from ' '
    // (32) to '~' (126).
    if (coin()) return std::string(pool[pick(std::size(pool))]);
    std::string s;
    for (auto n = pick(12); n > 0; --n) s.push_back(static_cast<char>(' ' + pick(95)));
    return s;
  }
  Value list(std::string_view element) {
    Value arr = Value::array();
    for (auto n = pick(4); n > 0; --n) arr.push(of(element));
    return arr;
  }
  Value rights() {
    // Padded, blank and repeated names are valid input here: reading trims them, drops the blanks
    // and folds repeats into one set. The spelling must otherwise match a known right exactly, or
    // the command would be refused and the test would stop.
    static constexpr std::string_view names[] = {"speak", " kick ", "ban", "", "  ", "whisper\t", "medals", "bot"};
    Value arr = Value::array();
    for (auto n = pick(5); n > 0; --n) arr.push(Value(names[pick(std::size(names))]));
    return arr;
  }
  Value junk(int depth) {
    // The depth bounds the recursion: at 0 only the five scalar cases can be drawn, so junk(2)
    // nests at most two containers deep.
    switch (depth > 0 ? pick(7) : pick(5)) {
      case 0: return Value();
      case 1: return Value(coin());
      case 2: return Value(-2.5);
      case 3: return Value(text());
      case 4: return Value(unsigned_up_to(UINT64_MAX));
      case 5: {
        Value arr = Value::array();
        for (auto n = pick(3); n > 0; --n) arr.push(junk(depth - 1));
        return arr;
      }
      default: {
        Value obj = Value::object();
        // A nested "cmd" must not be mistaken for the method name, and the same key may occur
        // twice inside an ignored value.
        for (auto n = pick(3); n > 0; --n) obj.push(coin() ? "cmd" : "k", junk(depth - 1));
        return obj;
      }
    }
  }
  Value nested(std::string_view layout) {
    auto keys = keys_of(layout);
    std::vector<Value> values;
    for (const auto& k : keys) values.push_back(of(k.type));
    return record(keys, std::move(values));
  }
  Value rows(std::string_view layout) {
    // One time in four the whole section is null, which has to read the same in every form, just
    // as a list of zero to two rows does.
    if (pick(4) == 0) return Value();
    Value arr = Value::array();
    for (auto n = pick(3); n > 0; --n) arr.push(nested(layout));
    return arr;
  }
  Value plan() {
    Value seats = Value::array();
    for (auto n = pick(3); n > 0; --n) seats.push(nested("id:u32 label:str x:u32 y:u32"));
    Value tables = Value::array();
    for (auto n = pick(3); n > 0; --n) tables.push(nested("x:u32 y:u32 w:u32 h:u32 label:str"));
    // The "-" types are placeholders that never reach of(): record uses only the key names, and
    // these two values are already built. The braced list is evaluated left to right, which keeps
    // the order of draws fixed.
    return record(keys_of("width:u32 height:u32 self_pick:bool seats:- tables:-"),
                  {of("u32"), of("u32"), of("bool"), std::move(seats), std::move(tables)});
  }
  Value setup() {
    return record(keys_of("channels:- roles:- members:- medals:-"),
                  {rows("id:?u32 path:str password:str min_role:str only_for:[str] row:u64"),
                   rows("kind:str id:?u32 name:str color:str rights:rights row:u64"),
                   rows("fingerprint:str name:str rank:str custom_roles:[str] row:u64"),
                   rows("id:?u32 fingerprint:str name:str title:str icon:str event:str date:str given_by:str row:u64")});
  }
  Value ai() {
    // The plain keys of the AI settings, some of them left out.
    auto all = keys_of(
        "enabled:bool name:str url:str model:str channels:[str] per_user_daily:u32 boss_daily:u32 "
        "server_daily:u32 min_rank:u32 language:str instructions:str color:str rights:[str] web_search:bool");
    std::vector<Key> keys;
    std::vector<Value> values;
    for (const auto& k : all) {
      if (coin()) continue;
      keys.push_back(k);
      values.push_back(of(k.type));
    }
    // The array form is ruled out because skipped keys would move later values into the wrong
    // positions.
    return record(keys, std::move(values), false);
  }

  std::mt19937_64 rng_;
};

// The object form of a command, "cmd" at a random place among the shuffled keys.
Value as_object(Gen& g, std::string_view method, const std::vector<Key>& keys, const std::vector<Value>& values) {
  std::vector<json::Member> members;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // An optional left out reads as null does.
    if (values[i].is_null() && g.coin()) continue;
    members.push_back({keys[i].name, values[i], 0});
  }
  g.add_unknown(members, keys);
  g.shuffle(members);
  // Inserted after the shuffle at one of size() + 1 places, so "cmd" can come first, last or
  // between arguments. A reader therefore cannot count on knowing the method before it meets the
  // other keys.
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(g.pick(members.size() + 1)),
                 json::Member{"cmd", Value(method), 0});
  Value obj = Value::object();
  for (auto& m : members) obj.push(std::move(m.key), std::move(m.value));
  return obj;
}

// Takes its own copy of the values because it shortens and moves from them. Popping stops at the
// first non-null value: [4,null,null,null] may shrink as far as [4], while [null,true] keeps its
// null to hold the position.
Value as_array(Gen& g, std::string_view method, std::vector<Value> values) {
  // A trailing null reads as a missing trailing element does.
  while (!values.empty() && values.back().is_null() && g.coin()) values.pop_back();
  Value arr = Value::array();
  arr.push(Value(method));
  for (auto& v : values) arr.push(std::move(v));
  return arr;
}

TEST(AdminCommandForms, EveryMethodReadsTheSameInEveryForm) {
  // Checked first, since the loop below indexes kSchemas up to kCount and would run past the end
  // of a shorter table.
  ASSERT_EQ(std::size(kSchemas), Command::kCount);
  Gen g(20261217);
  for (std::size_t index = 0; index < Command::kCount; ++index) {
    const auto& schema = kSchemas[index];
    SCOPED_TRACE(std::string(schema.method));
    const auto keys = keys_of(schema.keys);
    for (int round = 0; round < 40; ++round) {
      std::vector<Value> values;
      for (const auto& k : keys) values.push_back(g.of(k.type));
      const Value object = as_object(g, schema.method, keys, values);
      const Value array = as_array(g, schema.method, values);
      const std::string object_text = g.coin() ? json::compact(object) : json::pretty(object);
      const std::string array_text = json::compact(array);
      SCOPED_TRACE(object_text);

      // This reading is the reference for all other forms, and its success is asserted before it
      // is dereferenced for the "written" entry. The index check also ties the method name to its
      // row in kSchemas.
      auto first = Command::from_json_str(object_text);
      ASSERT_TRUE(first) << first.error().text();
      ASSERT_EQ(first->index(), index);
      // "value" goes through text and the parser, while "built value" hands over the tree made by
      // as_object, so a difference between parsed and constructed values would show. "written"
      // closes the round trip through to_json.
      const std::pair<const char*, expected<Command, json::Error>> others[] = {
          {"bytes", Command::from_json_slice(as_bytes(object_text))},
          {"value", Command::from_json_value(*json::parse(object_text))},
          {"built value", Command::from_json_value(object)},
          {"array", Command::from_json_str(array_text)},
          {"array bytes", Command::from_json_slice(as_bytes(array_text))},
          {"array value", Command::from_json_value(array)},
          {"written", Command::from_json_value(first->to_json())},
      };
      for (const auto& [form, got] : others) {
        SCOPED_TRACE(form);
        SCOPED_TRACE(array_text);
        ASSERT_TRUE(got) << got.error().text();
        // EXPECT rather than ASSERT, so the remaining forms are still compared after a mismatch.
        EXPECT_TRUE(*got == *first);
      }
    }
  }
}

}  // namespace
}  // namespace korvan::admin::testing
