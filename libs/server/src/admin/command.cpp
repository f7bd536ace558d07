// The command envelope: finds "cmd" wherever it stands, buffers everything
// else whole, and hands the rest to the method's argument table. The text
// and bytes forms walk the outer object or array themselves so that each
// check of "cmd" fails where it is reached; every inner value is read by the
// one tokenizer, with positions and the nesting limit counted over the whole
// input.
#include <array>
#include <optional>
#include <utility>

#include "korvan/base/bytes.hpp"
#include "korvan/server/admin/command_args.hpp"

namespace korvan::admin {
namespace {

using json::Error;
using json::Form;
using json::Value;
namespace command_tag = server::records::command_tag;

using Reader = json::Status (*)(json::Ctx&, const Value&, Command::Variant&);

// One table for the 16 unit methods: an object rest may hold anything, a
// positional rest must be empty.
struct NoArguments {};
// Built on the first call and shared by every command without arguments.
const json::Record<NoArguments>& no_arguments() {
  static const json::Record<NoArguments> rec{"unit variant", {}};
  return rec;
}

template <class T>
json::Status read_variant(json::Ctx& c, const Value& rest, Command::Variant& out) {
  // The way of reading is chosen at compile time. An empty type is checked against the record
  // without fields; RoleCreate and RoleUpdate take the whole rest as the role itself, not under a
  // "role" key; other types use their own argument table.
  T args{};
  if constexpr (std::is_empty_v<T>) {
    NoArguments none;
    KORVAN_TRY(json::read_record(c, rest, no_arguments(), none));
  } else if constexpr (std::is_same_v<T, Command::RoleCreate> || std::is_same_v<T, Command::RoleUpdate>) {
    KORVAN_TRY(json::read_into(c, rest, args.role));
  } else {
    KORVAN_TRY(json::read_into(c, rest, args));
  }
  // Emplacing by type compiles only while each argument type stands in the variant once.
  out.template emplace<T>(std::move(args));
  return {};
}

template <std::size_t... I>
constexpr std::array<Reader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_variant<std::variant_alternative_t<I, CommandVariant>>...};
}
constexpr auto kReaders = make_readers(std::make_index_sequence<Command::kCount>{});

// Takes the keys from the same records that read_variant reads with, so the two cannot drift
// apart. A command without arguments gives an empty list.
template <class T>
std::vector<std::string_view> keys_of() {
  std::vector<std::string_view> out;
  auto add = [&](const auto& record) {
    for (const auto& f : record.fields) out.push_back(f.key);
  };
  if constexpr (std::is_same_v<T, Command::RoleCreate> || std::is_same_v<T, Command::RoleUpdate>)
    add(json::record_of<server::records::CustomRole>::get());
  else if constexpr (!std::is_empty_v<T>)
    add(json::record_of<T>::get());
  return out;
}

template <std::size_t... I>
constexpr std::array<std::vector<std::string_view> (*)(), sizeof...(I)> make_key_lists(std::index_sequence<I...>) {
  return {&keys_of<std::variant_alternative_t<I, CommandVariant>>...};
}
constexpr auto kKeyLists = make_key_lists(std::make_index_sequence<Command::kCount>{});

// Runs the method's reader on the buffered rest; its faults never carry a position.
expected<Command, Error> read_arguments(std::size_t tag, const Value& rest) {
  // The rest is already a parsed value, hence the content form. The tag indexes kReaders unchecked
  // and must be below Command::kCount.
  json::Ctx c(Form::content);
  Command::Variant out;
  KORVAN_TRY(kReaders[tag](c, rest, out));
  return Command(std::move(out));
}

constexpr std::string_view kWhole = "internally tagged enum Command";

// The outer object or array of a command in text.
class Envelope {
 public:
  // Good for one read(): the position, the tag and the buffered rest are used up by it. It keeps a
  // view, so the text has to outlive it.
  explicit Envelope(std::string_view text) : s_(text), c_(Form::text, text) {}

  expected<Command, Error> read() {
    skip_ws();
    if (eof()) return unexpected(fail_peek("EOF while parsing a value"));
    if (peek() != '{' && peek() != '[') {
      // Anything else is still parsed, so that broken text gives its own fault and a sound value
      // is named by its type.
      auto v = json::parse_at(s_, i_, 0);
      KORVAN_TRY(v);
      return unexpected(c_.invalid_type(v->value, kWhole));
    }
    auto outer = peek() == '{' ? object() : array();
    KORVAN_TRY(outer);
    // Arguments are read before the end of the text is checked, so a bad argument is reported
    // ahead of stray text behind the command.
    auto cmd = read_arguments(tag_, rest_);
    KORVAN_TRY(cmd);
    skip_ws();
    if (!eof()) return unexpected(json::trailing_error(s_, i_));
    return std::move(*cmd);
  }

 private:
  using Done = expected<void, Error>;
  // The command's own object or array is the first level.
  static constexpr int kInner = 1;

  bool eof() const { return i_ >= s_.size(); }
  // Does not check for the end of the text; eof() must have been ruled out first.
  char peek() const { return s_[i_]; }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  // At the byte about to be read, as the tokenizer places its faults.
  Error fail_peek(const char* msg) const {
    // Counts the byte at i_ as already taken, but never goes past the end: in a text of 10 bytes,
    // i_ = 4 gives 5 and i_ = 10 gives 10.
    auto [l, col] = json::position_of(s_, std::min(s_.size(), i_ + 1));
    return Error{msg, l, col, Error::Kind::syntax};
  }
  expected<Value, Error> value() {
    // Callers peek right after this without skip_ws, and may call it with i_ on a blank after a
    // colon or comma; blanks on both sides are left to parse_at.
    auto v = json::parse_at(s_, i_, kInner);
    KORVAN_TRY(v);
    i_ = v->rest;
    return std::move(v->value);
  }
  Done read_tag() {
    auto v = value();
    KORVAN_TRY(v);
    std::size_t tag = 0;
    // Read into a local, so tag_ and seen_ change only when the name is known.
    KORVAN_TRY(command_tag::read(c_, *v, tag));
    tag_ = tag;
    seen_ = true;
    return {};
  }

  // Members are buffered because their table is unknown until "cmd" turns up, which may be last.
  // From {"id":3,"cmd":X} the tag comes from X and rest_ becomes {"id":3}. Other repeated keys are
  // kept as they come and left to the argument reader.
  Done object() {
    ++i_;  // {
    json::Object members;
    skip_ws();
    if (eof()) return unexpected(fail_peek("EOF while parsing an object"));
    if (peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        if (peek() != '"') return unexpected(fail_peek("key must be a string"));
        auto key = json::parse_at(s_, i_, kInner);
        KORVAN_TRY(key);
        // Kept apart because the key's text is moved into the member below, while faults about the
        // key still need its end.
        const auto key_end = key->value.end;
        i_ = key->rest;
        if (eof()) return unexpected(fail_peek("EOF while parsing an object"));
        if (peek() != ':') return unexpected(fail_peek("expected `:`"));
        ++i_;
        std::string& name = key->value.as_string();
        if (name == "cmd") {
          // Tested before the second value is read, so a repeated "cmd" is called a duplicate even
          // when its value is unusable.
          if (seen_) return unexpected(c_.at(key_end, "duplicate field `cmd`"));
          KORVAN_TRY(read_tag());
        } else {
          auto v = value();
          KORVAN_TRY(v);
          members.push_back(json::Member{std::move(name), std::move(*v), key_end});
        }
        if (eof()) return unexpected(fail_peek("EOF while parsing an object"));
        if (peek() == '}') {
          ++i_;
          break;
        }
        if (peek() != ',') return unexpected(fail_peek("expected `,` or `}`"));
        ++i_;
        skip_ws();
        if (eof()) return unexpected(fail_peek("EOF while parsing a value"));
        // Caught here because the loop would otherwise report the brace as a bad key.
        if (peek() == '}') return unexpected(fail_peek("trailing comma"));
      }
    }
    if (!seen_) return unexpected(c_.at(i_, "missing field `cmd`"));
    rest_ = Value(std::move(members));
    return {};
  }

  // The first element names the command and the others are its arguments by position: [X,4,"Den"]
  // leaves rest_ as [4,"Den"]. An empty array is a missing "cmd".
  Done array() {
    ++i_;  // [
    json::Array items;
    skip_ws();
    if (eof()) return unexpected(fail_peek("EOF while parsing a list"));
    if (peek() == ']') {
      ++i_;
      return unexpected(c_.at(i_, "missing field `cmd`"));
    }
    KORVAN_TRY(read_tag());
    for (;;) {
      if (eof()) return unexpected(fail_peek("EOF while parsing a list"));
      if (peek() == ']') {
        ++i_;
        break;
      }
      if (peek() != ',') return unexpected(fail_peek("expected `,` or `]`"));
      ++i_;
      skip_ws();
      // At the end of the text this test is passed over and value() meets the end instead.
      if (!eof() && peek() == ']') return unexpected(fail_peek("trailing comma"));
      auto v = value();
      KORVAN_TRY(v);
      items.push_back(std::move(*v));
    }
    rest_ = Value(std::move(items));
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  json::Ctx c_;
  // Needed beside tag_, since 0 is also the tag of a real command.
  bool seen_ = false;
  std::size_t tag_ = 0;
  Value rest_;
};

}  // namespace

expected<Command, Error> Command::from_json_str(std::string_view text) { return Envelope(text).read(); }

expected<Command, Error> Command::from_json_slice(std::span<const std::uint8_t> bytes) {
  // The tokenizer refuses strings whose bytes are not UTF-8.
  return Envelope(as_chars(bytes)).read();
}

expected<Command, Error> Command::from_json_value(const json::Value& value) {
  // The value has no text behind it, so faults from here carry no position.
  json::Ctx c(Form::content);
  if (!value.is_object() && !value.is_array()) return unexpected(c.invalid_type(value, kWhole));
  // A parsed value holds each key once, visited in byte order at every level.
  Value sorted = value;
  // Done on a copy, since the caller's value is const and its members are moved out below.
  sorted.sort_keys();
  std::optional<std::size_t> tag;
  Value rest;
  if (sorted.is_object()) {
    json::Object members;
    for (auto& m : sorted.as_object()) {
      if (m.key != "cmd") {
        members.push_back(std::move(m));
        continue;
      }
      std::size_t t = 0;
      KORVAN_TRY(command_tag::read(c, m.value, t));
      tag = t;
    }
    rest = Value(std::move(members));
  } else {
    auto& items = sorted.as_array();
    if (!items.empty()) {
      std::size_t t = 0;
      KORVAN_TRY(command_tag::read(c, items.front(), t));
      tag = t;
      // Only the arguments may remain, because the positional reader counts from the first
      // element.
      items.erase(items.begin());
    }
    rest = Value(std::move(items));
  }
  // Reached by an object without "cmd" and by an empty array alike.
  if (!tag) return unexpected(Error{"missing field `cmd`"});
  return read_arguments(*tag, rest);
}

// index_ is read through v_, so the class has to declare v_ before index_.
Command::Command(Variant v) : v_(std::make_unique<Variant>(std::move(v))), index_(v_->index()) {}
// A moved-from command has no v_; copying it gives another empty one with the same index_.
Command::Command(const Command& o) : v_(o.v_ ? std::make_unique<Variant>(*o.v_) : nullptr), index_(o.index_) {}
Command::Command(Command&& o) noexcept = default;
Command& Command::operator=(const Command& o) {
  // The copy is complete before anything is replaced, so if copying throws, the old command is
  // still whole.
  if (this != &o) *this = Command(o);
  return *this;
}
Command& Command::operator=(Command&& o) noexcept = default;
Command::~Command() = default;

std::string_view Command::method() const { return command_tag::kNames[index_]; }
std::string_view Command::variant_name() const { return command_tag::kVariants[index_]; }

// An index of kCount or more throws std::out_of_range.
std::vector<std::string_view> argument_keys(std::size_t method) { return kKeyLists.at(method)(); }

namespace {

// The arguments' members as the reader takes them; a new role leaves out the
// id and the color it has not been given.
template <class T>
Value write_arguments(const T& args) {
  // Mirrors the three cases of read_variant, so what is written can be read back: a role's members
  // stand directly beside "cmd".
  if constexpr (std::is_empty_v<T>) {
    return Value::object();
  } else if constexpr (std::is_same_v<T, Command::RoleCreate> || std::is_same_v<T, Command::RoleUpdate>) {
    auto out = json::to_value(args.role, json::Layout::answer);
    if constexpr (std::is_same_v<T, Command::RoleCreate>)
      std::erase_if(out.as_object(), [&](const json::Member& m) {
        // For a new role, id 0 and an empty color mean not given. With id 0 and a color set, only
        // the id is dropped; RoleUpdate keeps both.
        return (m.key == "id" && args.role.id == 0) || (m.key == "color" && args.role.color.empty());
      });
    return out;
  } else {
    return json::to_value(args, json::Layout::answer);
  }
}

}  // namespace

Value Command::to_json() const {
  auto out = Value::object();
  out.set("cmd", std::string(method()));
  // Needs a command that has not been moved from, as v_ is used without a check.
  auto rest = std::visit([](const auto& a) { return write_arguments(a); }, v_->base());
  for (auto& m : rest.as_object()) out.set(m.key, std::move(m.value));
  return out;
}

bool Command::operator==(const Command& o) const {
  // Two moved-from commands are equal when their index_ is equal; an empty one never equals a full
  // one.
  if (index_ != o.index_ || !v_ || !o.v_) return index_ == o.index_ && !v_ && !o.v_;
  return v_->base() == o.v_->base();
}

}  // namespace korvan::admin
