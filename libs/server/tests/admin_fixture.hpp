#pragma once
// Running admin commands against a session harness: commands from JSON
// text, answers as sorted text, the black box as the test reads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvan/server/admin/execute.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/store/store.hpp"
#include "session_harness.hpp"

namespace korvan::test {

// Points the key store's per-user master key into `folder` for a scope, so
// that tests which store identities never touch the real home folder.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", (folder / "xdg").c_str(), 1);
  }
  ~ScopedDataHome() {
    if (old_)
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;

 private:
  std::optional<std::string> old_;
};

inline admin::Command command(std::string_view text) {
  auto c = admin::Command::from_json_str(text);
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().text());
  return c ? std::move(*c) : *admin::Command::from_json_str(R"({"cmd":"status"})");
}

inline admin::Result run(server::Server& s, std::string_view text) { return admin::execute(s, command(text)); }

inline std::string answer(const admin::Result& r) { return json::compact(admin::answer_json(r)); }

inline std::vector<server::records::Entry> entries(server::Server& s) {
  return s.with_blackbox([](server::BlackBox& b) { return b.list(0, 100000); });
}

inline std::size_t box_size(server::Server& s) { return entries(s).size(); }

// The entries after the first `from`, as "who action detail".
inline std::vector<std::string> lines_since(server::Server& s, std::size_t from) {
  std::vector<std::string> out;
  auto all = entries(s);
  for (std::size_t i = from; i < all.size(); ++i)
    out.push_back(all[i].who + " " + all[i].action + " " + json::compact(all[i].detail));
  return out;
}

// Gives the server a settings slot on `folder`, so that changes reach server.json.
inline void keep_settings(server::Server& s, const std::filesystem::path& folder) {
  auto loaded = server::Settings::load(folder);
  ASSERT_TRUE(loaded);
  s.apply_settings(*loaded, folder);
}

inline server::Settings saved_settings(const std::filesystem::path& folder) {
  auto loaded = server::Settings::load(folder);
  EXPECT_TRUE(loaded);
  return loaded ? *loaded : server::Settings{};
}

// server.json can no longer be replaced: a non-empty folder holds its name.
inline void break_settings_file(const std::filesystem::path& folder) {
  std::filesystem::remove(folder / "server.json");
  std::filesystem::create_directories(folder / "server.json" / "blocked");
}
inline void mend_settings_file(const std::filesystem::path& folder) { std::filesystem::remove_all(folder / "server.json"); }

// Later writes of the core store to these tables fail: the tables are gone.
inline void break_store(server::Server& s,
                        std::initializer_list<const char*> tables = {"members", "member_roles", "bans", "direct_keys",
                                                                     "rank_rights", "role_names", "custom_roles"}) {
  s.with_store([&](store::Store& st) {
    ASSERT_TRUE(st.db);
    for (auto t : tables) ASSERT_TRUE(st.db->exec(std::string("DROP TABLE IF EXISTS ") + t));
  });
}

}  // namespace korvan::test
