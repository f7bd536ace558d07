#pragma once
// One administrative command, read strictly from JSON bytes, text or an
// already parsed value. The roads that carry commands include only this
// header; the arguments of each variant are in command_args.hpp, which the
// executor includes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/server/records/commands.hpp"

namespace korvan::admin {

class Command {
 public:
  static constexpr std::size_t kCount = server::records::command_tag::kCount;

  // One type per row of KORVAN_ADMIN_COMMANDS: unit rows carry nothing,
  // RoleCreate and RoleUpdate one CustomRole, the others their named
  // arguments.
#define KORVAN_COMMAND_OWN(T, ...) struct T;
#define KORVAN_COMMAND_RECORD(T, NAME, RECORD) using T = server::records::RECORD;
  KORVAN_ADMIN_COMMANDS(KORVAN_COMMAND_OWN, KORVAN_COMMAND_OWN, KORVAN_COMMAND_RECORD)
#undef KORVAN_COMMAND_OWN
#undef KORVAN_COMMAND_RECORD

  // A std::variant of the types above, index = method number.
  struct Variant;

  // The three entry forms. Text and bytes: faults of the envelope carry
  // " at line L column C"; faults of the arguments never do. Value: keys
  // are taken in ascending byte order at every level, and nothing carries a
  // position. The input is not referenced afterwards.
  static expected<Command, json::Error> from_json_slice(std::span<const std::uint8_t> bytes);
  static expected<Command, json::Error> from_json_str(std::string_view text);
  static expected<Command, json::Error> from_json_value(const json::Value& value);

  Command(Variant v);
  Command(const Command& o);
  Command(Command&& o) noexcept;
  Command& operator=(const Command& o);
  Command& operator=(Command&& o) noexcept;
  ~Command();

  // Method number, the row of KORVAN_ADMIN_COMMANDS.
  std::size_t index() const { return index_; }
  // "channel.create"
  std::string_view method() const;
  // "ChannelCreate"
  std::string_view variant_name() const;
  const Variant& variant() const { return *v_; }
  // The object the readers take back: "cmd" and the arguments' keys, less
  // those their tables leave out when unset.
  json::Value to_json() const;

  bool operator==(const Command& o) const;

 private:
  std::unique_ptr<Variant> v_;
  std::size_t index_ = 0;
};

}  // namespace korvan::admin
