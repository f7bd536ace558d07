// korvan-server --remote against a real server on loopback, logged in with
// the identity of a desktop program's folder that is the server's Final Boss.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "korvan/base/files.hpp"
#include "korvan/client/saved_servers.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/loopback_server.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/testing/server_program.hpp"

namespace {

using namespace korvan;

// A server in this process on 127.0.0.1, whose Final Boss is `boss`.
server::StartConfig far_away(const std::filesystem::path& data, std::uint16_t port) {
  std::filesystem::create_directories(data);
  server::StartConfig c;
  c.name = "Far away";
  c.data_dir = data;
  c.bind.port(port);
  return c;
}

// The base class starts the server before this body runs, so the boss is added to the store of a
// server that is already up. With port 0 the system picks a free port, and port() reads back the
// real one.
struct FarServer : test::LoopbackServer {
  FarServer(const identity::Identity& boss, const std::filesystem::path& data, std::uint16_t port = 0)
      : LoopbackServer(far_away(data, port)) {
    // A constructor cannot end a test, so a failed start just returns here. Each test therefore
    // asserts on handle before it uses the server.
    if (!handle) return;
    Bytes k(boss.public_key().begin(), boss.public_key().end());
    // The 3 is the rank that makes this key the Final Boss; without it the runs below would log in
    // as a stranger to this server.
    handle->server->with_store([&](store::Store& st) { EXPECT_TRUE(store::upsert_member(st, k, "Anna", 3)); });
  }
  std::uint16_t port() const { return endpoint().port(); }
  std::string fingerprint() const { return identity::fingerprint(id.public_key()); }
};

// The desktop program's folder of this PC, with its identity in the key store.
class RemoteProgram : public ::testing::Test {
 protected:
  // The variable is set before the identity is made, so both this process and the children started
  // by run() work with the same folder under the temporary directory. A fatal failure here makes
  // gtest skip the test body, which is why the tests dereference boss_ unchecked.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", xdg().c_str(), 1);
    auto id = client::identity_load_or_create(client_dir());
    ASSERT_TRUE(id);
    boss_.emplace(std::move(*id));
  }
  std::filesystem::path xdg() const { return dir_.path() / "xdg"; }
  // Must stay the "client" folder below the KORVAN_DATA_DIR that run() hands to the child, or the
  // program would not find the identity made in SetUp.
  std::filesystem::path client_dir() const { return dir_.path() / "desktop" / "client"; }
  std::filesystem::path saved_file() const { return client_dir() / "bossroom-servers.json"; }
  std::string saved() const { return test::slurp(saved_file().string()); }
  // in_child runs in the child process ahead of the program, so what it changes (mounts,
  // namespaces, standard input) does not touch the test process. The callbacks here leave with
  // _exit(126) on failure, which shows up as an unexpected status.
  test::Ran run(std::vector<std::string> words, const std::function<void()>& in_child = {}) {
    return test::run_server_program(
        words, {{"XDG_DATA_HOME", xdg().string()}, {"KORVAN_DATA_DIR", (dir_.path() / "desktop").string()}}, in_child);
  }
  // The address goes in exactly as typed, blanks included, while the fingerprint is the one the
  // running server really has. The text is compared whole, so the final newline counts.
  static std::string notice(const std::string& address, const FarServer& s) {
    return "First connection to " + address + ": server \"Far away\", fingerprint " + s.fingerprint() +
           ". Remembered; check it with `korvan-server status` on that machine.\n";
  }
  test::TempDir dir_;
  std::optional<identity::Identity> boss_;
};

TEST_F(RemoteProgram, FirstContactIsRememberedWithANoticeOnStandardErrorThenSilent) {
  FarServer server(*boss_, dir_.path() / "far");
  ASSERT_TRUE(server.handle);
  // The blanks around the address must come back in the notice but not in the saved entry, which
  // is compared with the bare address below.
  auto typed = "  " + server.address() + " ";
  auto first = run({"--remote", typed, "status", "--json"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, notice(typed, server));
  // Standard output holds the answer alone.
  auto answer = json::parse(first.out);
  ASSERT_TRUE(answer) << first.out;
  EXPECT_EQ(answer->find("data")->find("name")->as_string(), "Far away");
  EXPECT_EQ(saved(), remote::format_saved_servers({{server.address(), server.fingerprint(), "Far away"}}));

  // Typed otherwise, the same server: nothing printed, nothing written.
  auto before = std::filesystem::last_write_time(saved_file());
  auto second = run({"--remote", server.address(), "channel-add", "Raid night"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, "Done.\n");
  // A separate run reads the channel back, so the test does not rest on the "Done." of the run
  // before.
  auto channels = run({"--remote", server.address(), "channels"});
  EXPECT_NE(channels.out.find("Raid night"), std::string::npos) << channels.out;
  EXPECT_EQ(channels.err, "");
  // An unchanged time also rules out a rewrite with the same content, which comparing the text
  // would not show.
  EXPECT_EQ(std::filesystem::last_write_time(saved_file()), before);

  // The port subcommand goes to the server elsewhere too.
  auto port = run({"--remote", server.address(), "port", "40000"});
  // The new port counts only after a restart, so the same address still reaches the server in the
  // next run. The browser port is one higher: 40000 gives 40001.
  EXPECT_EQ(port.status, 0) << port.err;
  EXPECT_EQ(port.out, "Port 40000 saved (browsers on 40001). Restart the server to use it.\n");
  auto bad_port = run({"--remote", server.address(), "port", "80", "--json"});
  EXPECT_EQ(bad_port.status, 1);
  // With --json a failure goes out twice: as an object on standard output and as a plain line on
  // standard error. Here rfind(text, 0) == 0 means "starts with".
  EXPECT_EQ(bad_port.out.rfind("{\n  \"error\": ", 0), 0u) << bad_port.out;
  EXPECT_EQ(bad_port.err.rfind("Error: ", 0), 0u) << bad_port.err;
}

// A setup far over one control message goes out and comes back in through
// --remote: the request travels in pieces.
TEST_F(RemoteProgram, ALargeSetupRoundTripsThroughExportAndImport) {
  FarServer server(*boss_, dir_.path() / "far");
  ASSERT_TRUE(server.handle);
  server.handle->server->with_store([&](store::Store& st) {
    for (int i = 0; i < 1000; ++i) {
      auto id = identity::Identity::generate();
      EXPECT_TRUE(store::upsert_member(st, Bytes(id.public_key().begin(), id.public_key().end()),
                                       "Member " + std::to_string(i), i % 2));
    }
  });
  const auto file = (dir_.path() / "setup.json").string();
  auto exported = run({"--remote", server.address(), "export", file});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // Guards the point of the test: with a small file the import would pass without ever being
  // split. A thousand members need only about 100 bytes each to get past this.
  ASSERT_GT(test::slurp(file).size(), 100'000u);
  auto dry = run({"--remote", server.address(), "import", "--dry-run", file});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "Nothing to change: the server already matches the file.\n");
  auto real = run({"--remote", server.address(), "import", file});
  EXPECT_EQ(real.status, 0) << real.err;
}

TEST_F(RemoteProgram, ANewServerKeyIsRefusedUntilFingerprintNamesIt) {
  std::string old_fingerprint, address;
  std::uint16_t port = 0;
  {
    // The inner scope ends this server and frees its port before the second one binds it. Port,
    // address and fingerprint are copied out because they are needed after it is gone.
    FarServer server(*boss_, dir_.path() / "far");
    ASSERT_TRUE(server.handle);
    port = server.port();
    address = server.address();
    old_fingerprint = server.fingerprint();
    ASSERT_EQ(run({"--remote", address, "status"}).status, 0);
  }
  // Reinstalled on the same address: a new key.
  FarServer server(*boss_, dir_.path() / "far-again", port);
  ASSERT_TRUE(server.handle);
  // Taken after the first server's pin was written; the refused run must leave the file exactly
  // like this, still with the old fingerprint.
  const auto pinned = saved();
  auto refused = run({"--remote", address, "channel-add", "Raid night"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: the server shows a different key than before (expected " + old_fingerprint +
                             ", now " + server.fingerprint() +
                             "); if it was reinstalled, remove it and add it again\n");
  EXPECT_EQ(saved(), pinned);

  auto taken_on = run({"--remote", address, "--fingerprint", server.fingerprint(), "status"});
  EXPECT_EQ(taken_on.status, 0) << taken_on.err;
  EXPECT_EQ(taken_on.err, "");
  // The new fingerprint replaces the old entry for this address; a second entry beside it would
  // fail the comparison.
  EXPECT_EQ(saved(), remote::format_saved_servers({{address, server.fingerprint(), "Far away"}}));

  // A --fingerprint that does not match wins over the matching pin.
  auto wrong = run({"--remote", address, "--fingerprint", old_fingerprint, "status"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "Error: the server shows another key than the one given with --fingerprint (given " +
                          old_fingerprint + ", now " + server.fingerprint() + ")\n");
}

// A bind mount of the folder onto itself, read-only, in a mount namespace of
// the child's own. (A folder's mode would not do: its owner may change it.)
void read_only(const std::filesystem::path& folder) {
  // The order matters. The child first gets its own mount table, then / is made private so that
  // nothing spreads back to the parent. The folder must be a mount point before it can be
  // remounted, and the read-only flag takes effect only in that second step, not in the first
  // bind.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    ::_exit(126);
}

TEST_F(RemoteProgram, AFolderThatCannotBeWrittenEndsTheRunBeforeAnyCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  FarServer server(*boss_, dir_.path() / "far");
  ASSERT_TRUE(server.handle);
  auto r = run({"--remote", server.address(), "channel-add", "Raid night"}, [this] { read_only(client_dir()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The login succeeded: the notice came, then the write's failure.
  ASSERT_EQ(r.err.rfind(notice(server.address(), server), 0), 0u) << r.err;
  // The assertion above has to be fatal: substr throws if the output is shorter than the notice.
  auto error = r.err.substr(notice(server.address(), server).size());
  EXPECT_EQ(error.rfind("Error: ", 0), 0u) << error;
  EXPECT_NE(error.find("Read-only file system"), std::string::npos) << error;
  // Has to come before the next run, which sees the folder writable again and may save the server.
  EXPECT_FALSE(std::filesystem::exists(saved_file()));
  auto channels = run({"--remote", server.address(), "channels"});
  EXPECT_EQ(channels.out.find("Raid night"), std::string::npos) << channels.out;
}

// Failures before any traffic: a UDP socket stands where a server would be
// and hears nothing.
TEST_F(RemoteProgram, NothingIsSentWithoutAnIdentityOrWithADamagedSavedServersFile) {
  asio::io_context io;
  // Port 0 takes any free port, and the socket holds it for the whole test, so datagrams sent to
  // it would queue up here.
  asio::ip::udp::socket listener(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.non_blocking(true);
  auto address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());

  // This is well-formed JSON, but its one entry has nothing except an address. That is enough to
  // count as damaged.
  ASSERT_TRUE(files::write_atomic(saved_file(), "[{\"address\": \"x\"}]"));
  auto damaged = run({"--remote", address, "status"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_EQ(damaged.err, "Error: bossroom-servers.json is damaged; a copy is kept as " + saved_file().string() +
                             ".bad; no server is remembered until it is repaired or removed\n");
  EXPECT_EQ(saved(), "[{\"address\": \"x\"}]");

  // The damaged file is still in place, yet these commands report their own error, so they are
  // turned down before that file matters.
  for (auto words : std::vector<std::vector<std::string>>{
           {"--remote", address, "service"},
           {"--remote", address, "secure", "root"},
           {"--remote", address, "key-transfer"},
       }) {
    auto r = run(words);
    EXPECT_EQ(r.status, 1) << words[2];
    EXPECT_EQ(r.err, "Error: only on the server's own machine\n") << words[2];
  }

  // Takes away the damaged file along with the identity, leaving the missing identity as the only
  // reason to fail.
  std::filesystem::remove_all(client_dir());
  auto no_identity = run({"--remote", address, "status"});
  EXPECT_EQ(no_identity.status, 1);
  EXPECT_EQ(no_identity.err, "Error: no Korvan identity on this PC: open the Korvan app once\n");

  // mcp still serves; each tool call fails with why there is no connection.
  auto requests = dir_.path() / "requests";
  ASSERT_TRUE(files::write_atomic(
      requests, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"server_status\"}}\n"));
  // Standard input is a file with one request, so mcp answers it, meets the end of the file and
  // exits with 0. The failure travels inside the result as isError, not as an exit status.
  auto mcp = run({"--remote", address, "mcp"}, [&] {
    int in = ::open(requests.c_str(), O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) ::_exit(126);
  });
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  EXPECT_EQ(mcp.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"no Korvan identity on this PC: open the "
            "Korvan app once\",\"type\":\"text\"}],\"isError\":true}}\n");

  char buf[64];
  asio::error_code ec;
  // One read covers all the runs above, since a datagram from any of them would still be queued.
  // Non-blocking mode makes an empty queue return would_block instead of hanging.
  listener.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

// In a network namespace of its own with nothing in it, and with a resolver
// set-up that asks only /etc/hosts and a name server on its own loopback,
// which is down: no lookup leaves the child.
TEST_F(RemoteProgram, AResolverFailureNamesTheAddressAsTyped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
  auto resolv = dir_.path() / "resolv.conf", nss = dir_.path() / "nsswitch.conf";
  // One attempt of one second keeps the wait for the dead name server short.
  ASSERT_TRUE(files::write_atomic(resolv, "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", 0644));
  ASSERT_TRUE(files::write_atomic(nss, "hosts: files dns\n", 0644));
  auto r = run({"--remote", "No-Such-Host.invalid", "status"}, [&] {
    // The mounts are made private before the two files are laid over those in /etc, so the
    // machine's own resolver set-up stays as it is.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(126);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string head = "Error: server not reachable (No-Such-Host.invalid: ";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  // The 2 stands for the closing bracket and newline, so at least one character of reason must lie
  // between. Its wording comes from the resolver and is not fixed here.
  EXPECT_GT(r.err.size(), head.size() + 2) << r.err;
  EXPECT_TRUE(r.err.ends_with(")\n")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(saved_file()));
}

}  // namespace
