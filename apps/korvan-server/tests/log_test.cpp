// Module names of log lines and the per-module filter.
#include <gtest/gtest.h>

#include "log.hpp"

namespace {

using namespace korvan;
using spdlog::level::level_enum;

// Under libs/server the folder host is reported as core, while the same folder under libs/net
// keeps its own name. A source directly in src, or a header under include, yields the bare library
// name, and a path that names no library yields no module.
TEST(LogModules, NamedAfterLibraryAndFolder) {
  struct Case {
    const char* file;
    std::optional<std::string> module;
  };
  const Case cases[] = {
      {"../../libs/server/src/relay/task.cpp", "korvan_server::relay"},
      {"/work/x/libs/server/src/core/run.cpp", "korvan_server::core"},
      {"../../libs/server/src/host/run.cpp", "korvan_server::core"},
      {"libs/net/src/host/run.cpp", "korvan_net::host"},
      {"libs/turn/src/socket.cpp", "korvan_turn"},
      {"libs/net/src/rtc/peer.cpp", "korvan_net::rtc"},
      {"libs/net/include/korvan/net/quic.hpp", "korvan_net"},
      {"apps/korvan-server/main.cpp", std::nullopt},
      {"libs", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(main::module_of(c.file), c.module) << c.file;
}

TEST(LogModules, DirectivesSelectAModuleAndWhatIsBelowIt) {
  auto f = main::LogFilter::parse("warn,korvan_server=info,korvan_server::relay=debug,korvan_turn=off");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("korvan_server::relay"), level_enum::debug);
  EXPECT_EQ(f->level_for("korvan_server::core"), level_enum::info);
  EXPECT_EQ(f->level_for("korvan_server"), level_enum::info);
  // A directive covers a module and what follows it after "::", not a plain text prefix, so
  // korvan_serverx falls back to the bare warn.
  EXPECT_EQ(f->level_for("korvan_serverx"), level_enum::warn);
  EXPECT_EQ(f->level_for("korvan_turn"), level_enum::off);
  EXPECT_EQ(f->level_for("korvan_net::rtc"), level_enum::warn);
  // Empty text is a valid filter with info as its default; a lone level word replaces that
  // default.
  EXPECT_EQ(main::LogFilter::parse("")->level_for("x"), level_enum::info);
  EXPECT_EQ(main::LogFilter::parse("debug")->level_for("x"), level_enum::debug);
  for (const char* bad : {"loud", "a=loud", "=info", "a=b=c"}) EXPECT_FALSE(main::LogFilter::parse(bad)) << bad;
}

}  // namespace
