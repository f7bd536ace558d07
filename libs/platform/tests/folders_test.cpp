#include "korvan/platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace korvan::paths {
namespace {

// Sets the three variables for one case and puts them back afterwards.
class Environment {
 public:
  Environment() {
    for (auto& v : vars_)
      if (const char* now = std::getenv(v.name)) v.old = now;
  }
  ~Environment() {
    for (auto& v : vars_) set(v.name, v.old);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

 private:
  struct Var {
    const char* name;
    std::optional<std::string> old;
  };
  Var vars_[3] = {{"KORVAN_DATA_DIR", {}}, {"XDG_DATA_HOME", {}}, {"HOME", {}}};
};

// The desktop program, korvan-cli and korvan-server --remote all ask these,
// so each finds the identity the others keep.
TEST(Folders, OneRootForEveryProgram) {
  using O = std::optional<std::string>;
  struct Case {
    O korvan, xdg, home;
    const char *client, *server, *hosted;
  } cases[] = {
      {{}, {}, "/home/ann", "/home/ann/.local/share/korvan/client", "/home/ann/.local/share/korvan/server",
       "/home/ann/.local/share/korvan/server"},
      {{}, "/x/data", "/home/ann", "/x/data/korvan/client", "/x/data/korvan/server", "/x/data/korvan/server"},
      // XDG counts only when absolute, and an empty HOME is none.
      {{}, "rel/data", "/home/ann", "/home/ann/.local/share/korvan/client", "/home/ann/.local/share/korvan/server",
       "/home/ann/.local/share/korvan/server"},
      {{}, "", "", "korvan-client", "korvan-data", "korvan-data"},
      {{}, {}, {}, "korvan-client", "korvan-data", "korvan-data"},
      // KORVAN_DATA_DIR moves the client and the hosted server, never a standalone server's folder.
      {"/k", "/x/data", "/home/ann", "/k/client", "/x/data/korvan/server", "/k/server"},
      {"", "/x/data", "/home/ann", "client", "/x/data/korvan/server", "server"},
  };
  Environment keep;
  for (const auto& c : cases) {
    Environment::set("KORVAN_DATA_DIR", c.korvan);
    Environment::set("XDG_DATA_HOME", c.xdg);
    Environment::set("HOME", c.home);
    SCOPED_TRACE(c.client);
    EXPECT_EQ(client_data_dir(), std::filesystem::path(c.client));
    EXPECT_EQ(server_data_dir(), std::filesystem::path(c.server));
    EXPECT_EQ(hosted_server_dir(), std::filesystem::path(c.hosted));
    EXPECT_EQ(service_data_dir(), std::filesystem::path("/var/lib/korvan/server"));
  }
}

}  // namespace
}  // namespace korvan::paths
