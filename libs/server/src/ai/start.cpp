// Starting, adjusting and stopping the AI's tasks.
#include "korvan/server/ai/start.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "korvan/server/ai/bot/connection.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/ai/steward.hpp"

namespace korvan::ai {

// first_ is called before m_ is taken, so the callback never runs under this lock. A full ring
// loses its oldest notice while sent_ keeps counting, which lets readers work out how many they
// missed.
void AiEvents::send(AiNotice notice) {
  std::string by = first_ ? first_() : std::string();
  std::lock_guard lock(m_);
  if (ring_.size() == kRoom) ring_.pop_front();
  ring_.push_back({std::move(notice), std::move(by)});
  ++sent_;
}

// A new reader starts at the current end and gets only notices sent afterwards.
AiEvents::Reader AiEvents::subscribe(const std::shared_ptr<AiEvents>& events) {
  std::lock_guard lock(events->m_);
  return Reader(events, events->sent_);
}

std::optional<AiNotice> AiEvents::Reader::next() {
  std::lock_guard lock(events_->m_);
  // With sent_ at 10 and 4 notices in the ring, the oldest is number 6. A reader at 3 then adds 3
  // to lost_ and goes on at 6.
  const std::uint64_t oldest = events_->sent_ - events_->ring_.size();
  if (at_ < oldest) {
    lost_ += oldest - at_;
    at_ = oldest;
  }
  if (at_ == events_->sent_) return std::nullopt;
  return events_->ring_[at_++ - oldest].notice;
}

std::optional<AiNotice> AiEvents::Reader::next_for(std::string_view path, bool first) {
  std::lock_guard lock(events_->m_);
  const std::uint64_t oldest = events_->sent_ - events_->ring_.size();
  if (at_ < oldest) {
    lost_ += oldest - at_;
    at_ = oldest;
  }
  while (at_ < events_->sent_) {
    const auto& e = events_->ring_[at_++ - oldest];
    // A notice without a sender path goes to a reader that passes first as true; others go to the
    // path noted when they were sent. This reader skips notices for other paths for good.
    if (e.by.empty() ? first : e.by == path) return e.notice;
  }
  return std::nullopt;
}

std::shared_ptr<AiTask> AiTask::spawn(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  auto task = std::make_shared<AiTask>(ex);
  // The completion handler holds the task, so it lives until its body ends. An exception from the
  // body is dropped here, and ended_ is set either way.
  asio::co_spawn(task->strand_, std::move(body),
                 asio::bind_cancellation_slot(task->signal_.slot(), [task](std::exception_ptr) { task->ended_ = true; }));
  return task;
}

void AiTask::abort() {
  // The signal is emitted on the task's strand, never while its own wait completes.
  asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

namespace {

// The timer never comes due, so the wait ends by cancellation, which is thrown here and ends the
// task.
asio::awaitable<void> wait_for_abort() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

}  // namespace

// Ignores the arguments: these tasks do nothing but wait until they are aborted.
TaskFactory stand_in_tasks() {
  return {[](std::shared_ptr<AiContext>, std::string, identity::Identity) { return wait_for_abort(); },
          [](std::shared_ptr<AiContext>) { return wait_for_abort(); }};
}

TaskFactory participant_tasks() {
  return {[](std::shared_ptr<AiContext> context, std::string path, identity::Identity id) {
            return korvan::bot::supervise(std::move(context), std::move(path), std::move(id));
          },
          [](std::shared_ptr<AiContext> context) { return steward::run(std::move(context)); }};
}

namespace {

// Timers are touched on their executor only.
void let_go(const asio::any_io_executor& ex, std::shared_ptr<Timer> timer) {
  asio::post(ex, [timer = std::move(timer)] { timer->cancel(); });
}

}  // namespace

AiRunning::~AiRunning() {
  // Questions of this start still with the service end now, so the next
  // start's questions find the workers free.
  if (context && context->service_seams.stop) context->service_seams.stop->store(true);
  // abort just posts to the task's strand, so tasks may still be running when this destructor
  // returns.
  for (auto& [path, task] : connections) task->abort();
  for (auto& l : leaving) {
    l.task->abort();
    let_go(context->executor, std::move(l.timer));
  }
  for (auto& task : background) task->abort();
}

// Takes key_lock itself, so a caller must not hold it; start_channels closes its locked block
// first.
KeySet identity_keys(const AiContext& context) {
  std::lock_guard lock(context.key_lock);
  KeySet out;
  for (const auto& [path, key] : context.keys) out.insert(key);
  return out;
}

// Gives the task three seconds before the abort instead of stopping it at once. Each call first
// sweeps out tasks that have ended and cancels their timers.
void stop_later(AiRunning& run, std::shared_ptr<AiTask> task) {
  const AiContext& ctx = *run.context;
  std::erase_if(run.leaving, [&](AiRunning::Leaving& l) {
    if (!l.task->ended()) return false;
    let_go(ctx.executor, std::move(l.timer));
    return true;
  });
  std::shared_ptr<Timer> timer = ctx.clock->timer(ctx.executor);
  timer->arm(ctx.clock->now() + std::chrono::seconds(3), [task] { task->abort(); });
  run.leaving.push_back({std::move(task), std::move(timer)});
}

// paths must be sorted, because the search for dropped channels is binary. With A and B running
// and paths B and C, C is started, A is stopped later and B is left alone.
expected<KeySet, server::Error> start_channels(AiRunning& run, const std::vector<std::string>& paths,
                                               const PublishKeys& publish) {
  AiContext& ctx = *run.context;
  std::vector<std::pair<std::string, identity::Identity>> added;
  for (const std::string& path : paths) {
    if (run.connections.contains(path)) continue;
    // Identities are obtained before anything is changed, so an error returns with connections,
    // keys and channels as they were.
    auto id = channel_identity(ctx.data_folder, path);
    if (!id) return unexpected(id.error());
    added.emplace_back(path, std::move(*id));
  }
  std::vector<std::string> gone;
  for (const auto& [path, task] : run.connections)
    if (!std::binary_search(paths.begin(), paths.end(), path)) gone.push_back(path);
  {
    std::lock_guard keys(ctx.key_lock);
    std::lock_guard channels(ctx.channel_lock);
    for (const auto& path : gone) ctx.keys.erase(path);
    for (const auto& [path, id] : added) ctx.keys[path] = Bytes(id.public_key().begin(), id.public_key().end());
    ctx.channels = paths;
  }
  KeySet keys = identity_keys(ctx);
  // Runs before the new connections are spawned, so their keys are handed over before a task that
  // uses them begins.
  if (publish) publish(keys);
  for (const auto& path : gone) {
    auto it = run.connections.find(path);
    stop_later(run, it->second);
    run.connections.erase(it);
  }
  for (auto& [path, id] : added)
    run.connections[path] = AiTask::spawn(ctx.executor, ctx.tasks.connection(run.context, path, std::move(id)));
  return keys;
}

expected<Started, server::Error> restart(std::shared_ptr<AiContext> context, const PublishKeys& publish) {
  if (!context->settings.enabled || context->settings.channels.empty()) {
    if (publish) publish({});
    return Started{};
  }
  auto run = std::make_unique<AiRunning>();
  run->context = context;
  const auto& a = context->settings.auto_;
  // The steward needs a host as well as one of its two jobs turned on. If start_channels then
  // fails, dropping run aborts it again.
  if ((a.doorman || a.afk) && context->host)
    run->background.push_back(AiTask::spawn(context->executor, context->tasks.steward(context)));
  auto keys = start_channels(*run, context->settings.channels, publish);
  if (!keys) return unexpected(keys.error());
  return Started{std::move(*keys), std::move(run)};
}

}  // namespace korvan::ai
