// "status" and "setup.export" beside eight threads of changing commands,
// with server.db and server.json writes slowed or stopped on demand: status
// answers while writes are stuck, and nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "admin_read_fixture.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/server/admin/export.hpp"
#include "korvan/server/admin/status.hpp"
#include "korvan/server/store/db.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> no_lan() { return std::nullopt; }

// Stops server.json writes at the hook until opened again.
class Gate {
 public:
  void close() {
    std::lock_guard l(m_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --waiting_;
  }
  // Until someone waits at the closed gate.
  void until_waiting() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

struct Fixture {
  TempDir dir;
  ReadServer r{dir.path()};
  Gate gate;
  std::atomic<int> settings_delay_ms{0};

  Fixture() {
    keep_settings(*r.server, dir.path());
    r.start_admin();
    r.server->before_settings_write = [this] {
      gate.pass();
      if (auto ms = settings_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    r.server->with_store([](store::Store& st) { ASSERT_TRUE(store::create_custom_role(st, {0, "Crew", "#123456", 0})); });
    for (std::uint8_t i = 1; i <= 8; ++i) r.join(i, fixed_key(i));
  }

  // A second connection to server.db that holds its write lock: the store's
  // writes wait for it, within their busy time-out.
  std::shared_ptr<db::Connection> locker() {
    auto c = db::Connection::open(dir.path() / "server.db");
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }
};

TEST(AdminReadConcurrency, StatusAnswersWhileAStoreWriteAndASettingsWriteAreStuck) {
  Fixture f;
  auto db = f.locker();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE"));
  f.gate.close();

  std::atomic<bool> role_done{false}, rename_done{false};
  std::thread role([&] {
    (void)run(*f.r.server, R"({"cmd":"user.role","session":3,"role":2})");
    role_done = true;
  });
  std::thread rename([&] {
    (void)run(*f.r.server, R"({"cmd":"server.rename","name":"Renamed"})");
    rename_done = true;
  });
  f.gate.until_waiting();
  // The live rank changes just before its database write.
  ASSERT_TRUE(test::eventually([&] { return f.r.server->with_state([](server::State& st) { return user_of(st, 3).role; }) == 2; }));
  // Should status wait for either write, this lets the writes go after a
  // while, and the checks below fail instead of the test hanging.
  std::promise<void> answered;
  std::thread watchdog([&, done = answered.get_future()] {
    if (done.wait_for(3s) != std::future_status::ready) f.gate.open();
  });

  auto s = admin::status_json(*f.r.server, no_lan);
  answered.set_value();
  EXPECT_FALSE(role_done) << "status waited for the database write";
  EXPECT_FALSE(rename_done) << "status waited for the server.json write";
  EXPECT_EQ(s.find("name")->as_string(), "Renamed") << "the live change comes before its write";

  watchdog.join();
  ASSERT_TRUE(db->exec("COMMIT"));
  f.gate.open();
  role.join();
  rename.join();
  EXPECT_EQ(f.r.server->with_state([](server::State& st) { return user_of(st, 3).role; }), 2u);
}

TEST(AdminReadConcurrency, EightWritersBesideStatusAndExportNeverDeadlock) {
  Fixture f;
  f.settings_delay_ms = 2;
  auto db = f.locker();
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false};
  // Holds the database's write lock now and then, so store writes are slow.
  std::thread slow_db([&] {
    while (!stop) {
      if (db->exec("BEGIN IMMEDIATE")) {
        std::this_thread::sleep_for(3ms);
        (void)db->exec("COMMIT");
      }
      std::this_thread::sleep_for(2ms);
    }
  });

  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      auto session = std::to_string(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        std::string c;
        switch ((t + i) % 6) {
          case 0: c = R"({"cmd":"user.role","session":)" + session + R"(,"role":)" + std::to_string(i % 3) + "}"; break;
          case 1: c = R"({"cmd":"user.custom_role","session":)" + session + R"(,"role":1,"on":)" + (i % 2 ? "true" : "false") + "}"; break;
          case 2: c = R"({"cmd":"server.max_users","max":)" + std::to_string(i) + "}"; break;
          case 3: c = R"({"cmd":"server.rename","name":"Server )" + std::to_string(t) + "\"}"; break;
          case 4: c = R"({"cmd":"channel.create","name":"T)" + std::to_string(t) + "-" + std::to_string(i) + "\"}"; break;
          default:
            c = R"({"cmd":"member.role","key":")" + to_hex(fixed_key(static_cast<std::uint8_t>(20 + t))) +
                R"(","role":1,"name":"offline"})";
        }
        if (!run(*f.r.server, c)) ++failures;
      }
    });
  }
  int statuses = 0;
  std::size_t exported_channels = 0;
  auto done = std::async(std::launch::async, [&] {
    for (auto& w : writers) w.join();
  });
  while (done.wait_for(0ms) != std::future_status::ready) {
    auto s = run(*f.r.server, R"({"cmd":"status"})");
    ASSERT_TRUE(s);
    ++statuses;
    auto e = run(*f.r.server, R"({"cmd":"setup.export"})");
    ASSERT_TRUE(e);
    exported_channels = e->find("channels")->as_array().size();
  }
  stop = true;
  slow_db.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(statuses, 0);
  auto last = admin::build_setup(*f.r.server);
  EXPECT_GE(last.channels->size(), exported_channels);
  std::size_t created = 0;
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < kRounds; ++i) created += (t + i) % 6 == 4;
  EXPECT_EQ(last.channels->size(), created);
}

}  // namespace
}  // namespace korvan::test
