// The router-address watcher with a scripted router and a clock the test steps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "korvan/server/admin/context.hpp"
#include "korvan/server/host/netwatch.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/testing/router_netns.hpp"

namespace korvan::server {
namespace {

using nat::Ipv4;

class Router {
 public:
  explicit Router(std::deque<std::optional<Ipv4>> answers) : answers_(std::move(answers)) {
    clock_->on_arm([this](korvan::TimePoint) { asleep(); });
  }

  netwatch::Options options() {
    return {[this] { return ask(); }, clock_};
  }
  // Until the watcher has gone to sleep for the n-th time.
  void wait_asleep(int n) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return asleep_ >= n; });
  }
  void wake() { clock_->advance(netwatch::kAskEvery); }
  int questions() {
    std::lock_guard l(m_);
    return questions_;
  }
  void wait_questions(int n) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return questions_ >= n; });
  }

 private:
  std::optional<Ipv4> ask() {
    std::lock_guard l(m_);
    ++questions_;
    cv_.notify_all();
    if (answers_.empty()) return std::nullopt;
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  void asleep() {
    std::lock_guard l(m_);
    ++asleep_;
    cv_.notify_all();
  }

  std::shared_ptr<korvan::ManualClock> clock_ = std::make_shared<korvan::ManualClock>();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::optional<Ipv4>> answers_;
  int asleep_ = 0, questions_ = 0;
};

TEST(Netwatch, KeepsOnlyPublicAnswersAndEndsWithTheSlot) {
  Router router({Ipv4::of(8, 8, 8, 8), std::nullopt, Ipv4::of(100, 64, 1, 2), Ipv4::of(8, 8, 4, 4),
                 Ipv4::of(192, 0, 0, 9)});
  auto slot = std::make_shared<netwatch::Slot>(rank::public_address);
  std::thread watcher([&, weak = std::weak_ptr<netwatch::Slot>(slot)] { netwatch::run(weak, router.options()); });
  auto held = [&] { return slot->with([](const std::optional<std::string>& a) { return a; }); };

  const std::optional<std::string> after_each[] = {"8.8.8.8", std::nullopt, std::nullopt, "8.8.4.4", std::nullopt};
  int round = 0;
  for (auto& want : after_each) {
    router.wait_asleep(++round);
    EXPECT_EQ(held(), want) << "after question " << round;
    router.wake();
  }
  router.wait_asleep(++round);
  // The slot's owner goes; the next question finds it gone and the thread ends.
  slot.reset();
  router.wake();
  watcher.join();
  EXPECT_EQ(router.questions(), round + 1);
}

TEST(Netwatch, WritesTheAdministrationsSlot) {
  Router router({Ipv4::of(8, 8, 8, 8)});
  auto admin = std::make_shared<AdminContext>();
  netwatch::spawn(admin, router.options());
  router.wait_asleep(1);
  EXPECT_EQ(admin->public_address.with([](const std::optional<std::string>& a) { return a; }), "8.8.8.8");
  // The watcher holds no strong reference: the context goes at once, and the
  // thread ends at its next question.
  std::weak_ptr<AdminContext> weak = admin;
  admin.reset();
  EXPECT_TRUE(weak.expired());
  router.wake();
  router.wait_questions(2);
}

// The real question, asked of miniupnpd in a home network of namespaces the
// test makes; the watcher runs in the client's namespace.
TEST(Netwatch, StoresTheAddressARealRouterReports) {
  if (auto why = test::namespaces_unavailable(); !why.empty()) GTEST_SKIP() << "no network namespaces: " << why;
  test::HomeNetwork net;
  ASSERT_EQ(net.error(), "");
  ASSERT_EQ(net.start_miniupnpd("/usr/sbin/miniupnpd"), "");
  auto slot = std::make_shared<netwatch::Slot>(rank::public_address);
  std::optional<std::string> stored;
  ASSERT_TRUE(test::in_netns(net.client().name(), [&] {
    netwatch::Options o;
    // After the first question: note what was kept and let the slot go, which ends the watcher.
    auto clock = std::make_shared<korvan::ManualClock>();
    clock->on_arm([&](korvan::TimePoint) {
      stored = slot->with([](const std::optional<std::string>& a) { return a; });
      slot.reset();
      clock->advance(netwatch::kAskEvery);
    });
    o.clock = clock;
    netwatch::run(std::weak_ptr<netwatch::Slot>(slot), std::move(o));
  }));
  EXPECT_EQ(stored, test::HomeNetwork::kWan) << net.miniupnpd_log();
}

}  // namespace
}  // namespace korvan::server
