/*
 * Runs the program's main coroutine on a pool of threads and turns its outcome into the exit
 * status. Arguments that end the program early return their own status. Otherwise the completion
 * handler either reports a failure and exits with 1, or stops the context so that main can join
 * the workers and exit with 0.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "args.hpp"
#include "run.hpp"

using namespace korvan;

namespace {

[[noreturn]] void fail(const std::string& text, bool wait) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  if (wait) {
    std::fputs("Press Enter to close.\n", stderr);
    std::fflush(stderr);
    std::string line;
    std::getline(std::cin, line);
  }
  // _Exit does not flush the standard streams.
  std::fflush(stdout);
  std::fflush(stderr);
  // At once: the session and the reader may still be running.
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = cli::parse_args(argc, argv);
  if (auto* e = std::get_if<cli::ParseExit>(&parsed)) return e->status;
  cli::Args args = std::move(std::get<cli::Args>(parsed));
  // Must be read before args is moved into the coroutine below.
  const bool wait = !args.server;

  asio::io_context io;
  // Keeps the workers' run() from returning before the coroutine is queued.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  try {
    // hardware_concurrency() may return 0. The main thread also runs the context, so 8 means 7
    // workers.
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < n; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  asio::co_spawn(asio::make_strand(io), cli::run(std::move(args)),
                 [&](std::exception_ptr failure, korvan::expected<void, std::string> result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       fail(e.what(), wait);
                     } catch (...) {
                       fail("unknown failure", wait);
                     }
                   }
                   if (!result) fail(result.error(), wait);
                   work.reset();
                   io.stop();
                 });
  io.run();
  for (auto& t : workers) t.join();
  std::fflush(stdout);
  // The session thread and the reader of standard input are let go, not waited for.
  std::_Exit(0);
}
