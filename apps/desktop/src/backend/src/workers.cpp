/*
 * Runs slow work on detached threads, so the event loop never waits for it. Each worker does one
 * blocking job and then posts a single event to the sink it was given, on failure as well as on
 * success. Nobody joins these threads, so a body must own all that it uses.
 */
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>

#include "korvan/backend/outside.hpp"
#include "korvan/net/server_list.hpp"

namespace korvan::backend {

namespace {

// Takes over the function allocated by start_worker and frees it once it has run.
void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

// True means that the body will run, not that it has finished. On false it has not run and never
// will, so the caller must report the failure.
bool start_worker(std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // On the heap because start_worker can return before the new thread reads it.
  auto* owned = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_body, owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was made, so run_body will not free it.
    delete owned;
    return false;
  }
  return true;
}

void lan_scan_worker(app::EventSink sink, client::ScanOptions options) {
  std::vector<client::LanServer> found;
  try {
    asio::io_context io(1);
    asio::co_spawn(io, client::lan_scan(std::move(options)),
                   [&](std::exception_ptr e, std::vector<client::LanServer> servers) {
                     if (!e) found = std::move(servers);
                   });
    // Returns once the scan and its handler are done, so the locals captured by reference outlive
    // their use. A scan that fails leaves the list empty.
    io.run();
  } catch (...) {
    found.clear();  // no runtime: the page still hears of the scan, with nothing found
  }
  app::be::Lan result;
  for (auto& s : found)
    result.servers.push_back({std::move(s.address), std::move(s.name), std::move(s.version), s.password,
                              std::move(s.short_), s.this_pc});
  sink(std::move(result));
}

void server_list_worker(app::EventSink sink) {
  app::be::ServerList result;
  auto list = broker::server_list_fetch(broker::server_list_url());
  if (list) {
    for (auto& l : *list)
      result.servers.push_back({std::move(l.id), std::move(l.name), std::move(l.description), std::move(l.mode),
                                l.users, std::move(l.version), std::move(l.lang), l.max});
  } else {
    result.error = std::move(list.error());
  }
  sink(std::move(result));
}

void problem_send_worker(identity::Identity id, problem::ProblemReport report, std::string code, app::EventSink sink) {
  json::Value outcome = problem::outcome_json(problem::problem_upload(id, report, code));
  outcome.set("type", json::Value("problem"));
  sink(app::be::Json{std::move(outcome)});
}

}  // namespace korvan::backend
