#pragma once
// What a started server is made of: its endpoints, its core and the tasks
// the start left running. Below the start, so that the parts it starts (the
// relay, the admin API) can be handed it.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <list>
#include <memory>

#include "korvan/net/direct.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/web.hpp"
#include "korvan/server/core/server.hpp"

namespace korvan::server {

// The stop and the drain are the start's own (host/start.cpp), since they
// reach every part the start made.
struct ServerHandle {
  std::shared_ptr<quic::ServerEndpoint> endpoint;
  std::shared_ptr<Server> server;
  std::shared_ptr<AdminContext> admin;
  // The browser endpoint, when browsers are served.
  std::shared_ptr<http::WebEndpoint> browser;
  // Browsers over WebRTC on the QUIC port, when browsers are served.
  std::weak_ptr<direct::SplitSocket> rtc_socket;
  std::shared_ptr<std::atomic<std::uint32_t>> rtc_live;
  bool lan_answering = false;
  // One per task the start left running, each on a strand of its own: the
  // stop emits its signal there, since a signal must not be emitted while
  // the task's own thread completes a wait and clears its slot. Each task
  // keeps the list alive until it has finished, since a cancelled task still
  // uses its signal when it completes, which can be after the handle is gone.
  struct Task {
    explicit Task(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
  };
  std::shared_ptr<std::list<Task>> tasks = std::make_shared<std::list<Task>>();

  void cancel_tasks();
  // The stop sequence up to closing the endpoint and cancelling the tasks;
  // returns whether a restart was asked for.
  bool stop();
  // Until the endpoint has no connections left; then the endpoint and the
  // server are released.
  asio::awaitable<void> drained();
};

}  // namespace korvan::server
