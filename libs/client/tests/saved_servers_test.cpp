// The saved servers of remote administration: the writer's exact bytes, the
// strict reader, address comparison, the name and identity of this PC, and
// pins that survive a damaged file and two programs writing at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "korvan/base/files.hpp"
#include "korvan/client/saved_servers.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/testing/temp_dir.hpp"

using namespace korvan;
using namespace korvan::remote;

namespace {

class SavedServersTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1); }
  std::filesystem::path folder() const { return dir_.path() / "client"; }
  std::filesystem::path file() const { return folder() / "bossroom-servers.json"; }
  void write(const std::string& text) {
    std::filesystem::create_directories(folder());
    ASSERT_TRUE(files::write_atomic(file(), text));
  }
  test::TempDir dir_;
};

const Saved lan{"192.168.1.20", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", "LAN party"};
const Saved other{"Host.Example:40000", "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567", "Quo\"te\\ \xC3\xA9\x01"};

TEST(SavedServersFormat, WriterBytes) {
  EXPECT_EQ(format_saved_servers({}), "[]");
  EXPECT_EQ(format_saved_servers({lan}),
            "[\n"
            "  {\n"
            "    \"address\": \"192.168.1.20\",\n"
            "    \"fingerprint\": \"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\",\n"
            "    \"name\": \"LAN party\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(format_saved_servers({lan, other}),
            "[\n"
            "  {\n"
            "    \"address\": \"192.168.1.20\",\n"
            "    \"fingerprint\": \"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\",\n"
            "    \"name\": \"LAN party\"\n"
            "  },\n"
            "  {\n"
            "    \"address\": \"Host.Example:40000\",\n"
            "    \"fingerprint\": \"BBCDEFGHIJKLMNOPQRSTUVWXYZ234567\",\n"
            "    \"name\": \"Quo\\\"te\\\\ \xC3\xA9\\u0001\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(parse_saved_servers(format_saved_servers({lan, other})), (std::vector<Saved>{lan, other}));
}

TEST(SavedServersFormat, Reader) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::vector<Saved>> expect;
  } cases[] = {
      {"empty list", "[]", std::vector<Saved>{}},
      {"no name", R"([{"address":"a","fingerprint":"F"}])", std::vector<Saved>{{"a", "F", ""}}},
      {"extra key", R"([{"note":1,"address":"a","fingerprint":"F","name":"n"}])", std::vector<Saved>{{"a", "F", "n"}}},
      {"white space after", "[]\n  ", std::vector<Saved>{}},
      {"no fingerprint", R"([{"address":"a"}])", std::nullopt},
      {"no address", R"([{"fingerprint":"F"}])", std::nullopt},
      {"repeated key", R"([{"address":"a","address":"b","fingerprint":"F"}])", std::nullopt},
      {"number for a text", R"([{"address":1,"fingerprint":"F"}])", std::nullopt},
      {"null name", R"([{"address":"a","fingerprint":"F","name":null}])", std::nullopt},
      {"not an array", R"({"address":"a","fingerprint":"F"})", std::nullopt},
      {"an element not an object", R"(["a"])", std::nullopt},
      {"text after", "[] x", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF[]", std::nullopt},
      {"not UTF-8", "[{\"address\":\"\xFF\",\"fingerprint\":\"F\"}]", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_saved_servers(c.text), c.expect) << c.name;
}

TEST(SavedServersFormat, NormalizeAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.10", "192.168.1.10:33700"},
      {"[::1]", "[::1]:33700"},
      {"[::1]:40000", "[::1]:40000"},
      {"fe80::1", "[fe80::1]:33700"},
      {"Host.Example:40000", "host.example:40000"},
      {"  Server.LAN ", "server.lan:33700"},
      {"server.lan:33700", "server.lan:33700"},
      {"host:+80", "host:+80"},
      {"host:65536", "[host:65536]:33700"},
      {"host:", "[host:]:33700"},
      {"10.0.0.1:33701", "10.0.0.1:33701"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_address(in), out) << in;
  EXPECT_EQ(normalize_address("Server.LAN"), normalize_address("server.lan:33700"));
  EXPECT_NE(normalize_address("Server.LAN"), normalize_address("server.lan:33701"));
}

// Only numeric addresses and /etc/hosts: nothing goes to a name server.
TEST(SavedServersFormat, SameAddressAndResolving) {
  EXPECT_TRUE(same_address("Server.LAN", "server.lan:33700"));
  EXPECT_TRUE(same_address("10.0.0.1", " 10.0.0.1:33700"));
  EXPECT_FALSE(same_address("server.lan", "server.lan:33701"));
  EXPECT_FALSE(same_address("10.0.0.1", "10.0.0.1:40000"));
  const std::pair<const char*, const char*> cases[] = {
      {"::1", "[::1]:33700"},
      {"[::1]", "[::1]:33700"},
      {"127.0.0.1", "127.0.0.1:33700"},
      {" 127.0.0.1:+40000 ", "127.0.0.1:40000"},
  };
  for (auto [in, out] : cases) {
    auto ep = resolve_address(in);
    ASSERT_TRUE(ep) << in << ": " << ep.error().text();
    auto text = ep->address().is_v6() ? "[" + ep->address().to_string() + "]" : ep->address().to_string();
    EXPECT_EQ(text + ":" + std::to_string(ep->port()), out) << in;
  }
  auto local = resolve_address("LOCALHOST:40000");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_TRUE(local->address().is_loopback());
  EXPECT_EQ(local->port(), 40000);
  // Not a port, so the whole text is the host: the failure names it as typed.
  auto bad = resolve_address("[::1]:99999");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RemoteError::Kind::Unreachable);
  EXPECT_EQ(bad.error().text().rfind("server not reachable ([::1]:99999: ", 0), 0u) << bad.error().text();
}

TEST_F(SavedServersTest, DesktopName) {
  EXPECT_EQ(desktop_name(folder()), "Boss Room");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"Anna"})", "Anna"},
      {R"({"name":" Anna "})", " Anna "},
      {R"({"name":"   "})", "Boss Room"},
      {R"({"name":7})", "Boss Room"},
      {R"({"other":"Anna"})", "Boss Room"},
      {R"(["Anna"])", "Boss Room"},
      {"{", "Boss Room"},
  };
  std::filesystem::create_directories(folder());
  for (auto [text, name] : cases) {
    ASSERT_TRUE(files::write_atomic(folder() / "instellingen.json", text));
    EXPECT_EQ(desktop_name(folder()), name) << text;
  }
}

TEST_F(SavedServersTest, DesktopIdentity) {
  const std::string none = "no Korvan identity on this PC: open the Korvan app once";
  EXPECT_EQ(load_desktop_identity(folder()).error().text(), none);
  for (std::size_t n : {31u, 33u}) {
    ASSERT_TRUE(keystore::store(folder(), "identity", Bytes(n, 1)));
    EXPECT_EQ(load_desktop_identity(folder()).error().text(), none) << n;
  }
  auto id = identity::Identity::generate();
  auto secret = id.secret();
  ASSERT_TRUE(keystore::store(folder(), "identity", Bytes(secret.begin(), secret.end())));
  auto loaded = load_desktop_identity(folder());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), id.public_key());
}

TEST_F(SavedServersTest, LoadSaveAndRemember) {
  auto missing = load_saved_servers(folder());
  EXPECT_TRUE(missing.list.empty());
  EXPECT_FALSE(missing.damaged);
  ASSERT_TRUE(save_saved_servers(folder(), {}));
  EXPECT_EQ(*files::read_file(file()), "[]");

  // An extra key reads normally and the next save drops it.
  write(R"([{"address":"192.168.1.20","fingerprint":"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567","name":"LAN party","note":"x"}])");
  EXPECT_EQ(load_saved_servers(folder()).list, std::vector<Saved>{lan});
  ASSERT_TRUE(remember_server(folder(), other));
  EXPECT_EQ(*files::read_file(file()), format_saved_servers({lan, other}));
  // The same server by its normalized address is replaced in place.
  Saved again{"host.example:40000", "CCCDEFGHIJKLMNOPQRSTUVWXYZ234567", "New"};
  ASSERT_TRUE(remember_server(folder(), again));
  EXPECT_EQ(load_saved_servers(folder()).list, (std::vector<Saved>{lan, again}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "client" / "bossroom-servers.json.bad"));
}

TEST_F(SavedServersTest, ADamagedFileIsKeptAndNothingIsPinned) {
  const std::string damaged = R"([{"address":"192.168.1.20"}])";
  write(damaged);
  auto loaded = load_saved_servers(folder());
  EXPECT_TRUE(loaded.list.empty());
  EXPECT_TRUE(loaded.damaged);
  EXPECT_EQ(loaded.copy, folder() / "bossroom-servers.json.bad");
  EXPECT_EQ(*files::read_file(loaded.copy), damaged);
  EXPECT_NE(loaded.notice().find(loaded.copy.string()), std::string::npos) << loaded.notice();

  for (auto r : {remember_server(folder(), lan), save_saved_servers(folder(), {lan}), remove_saved_servers(folder(), "x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), file().string() + " is damaged");
  }
  EXPECT_EQ(*files::read_file(file()), damaged);
}

TEST_F(SavedServersTest, TwoProcessesAddingAtOnceKeepBoth) {
  ASSERT_TRUE(save_saved_servers(folder(), {}));
  constexpr int kEach = 40;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i)
        ok &= remember_server(folder(), Saved{"10.0." + std::to_string(p) + "." + std::to_string(i), "F", ""})
                  .has_value();
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto list = load_saved_servers(folder()).list;
  EXPECT_EQ(list.size(), 2u * kEach);
}

}  // namespace
