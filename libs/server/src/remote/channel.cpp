// The command channel of a remote administrator: every request checked in
// its order on the session's strand, each admitted command a task of its own
// on the blocking pool, answers queued in pieces.
// GCC 12 mistakes the coroutine frames' own delete for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>

#include "../session/common.hpp"
#include "korvan/server/admin/context.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/remote/remote.hpp"

namespace korvan::remote {
namespace {

using Code = admin::AdminError::Kind;

// The 8 command places, shared by the channel (which takes them without
// waiting) and the tasks (which give them back).
class Permits {
 public:
  bool try_take() {
    auto n = free_.load();
    while (n > 0)
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
  void give_back() { free_.fetch_add(1); }

 private:
  std::atomic<std::uint32_t> free_{kCommandsAtOnce};
};

// Held by a command from its admission until its answer is queued.
class Permit {
 public:
  explicit Permit(std::shared_ptr<Permits> p) : p_(std::move(p)) {}
  Permit(Permit&& o) noexcept : p_(std::move(o.p_)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (p_) p_->give_back();
  }

 private:
  std::shared_ptr<Permits> p_;
};

std::string command_name(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return {};
  auto* cmd = v->find("cmd");
  return cmd && cmd->is_string() ? cmd->as_string() : std::string();
}

Runner pool_runner(std::shared_ptr<server::AdminContext> context) {
  return [context](std::string actor, admin::Command command, std::function<void(admin::Result)> done) {
    admin::post_blocking(*context->blocking, context->server, std::move(actor), std::move(command), std::move(done));
  };
}

// Sends the answer, then the permit goes.
asio::awaitable<void> answer_then_release(std::shared_ptr<server::SendQueue> queue, std::uint32_t request_id,
                                          json::Value answer, [[maybe_unused]] Permit permit) {
  co_await send_answer(std::move(queue), request_id, answer);
}

}  // namespace

json::Value error_answer(Code code, std::string message) {
  return admin::answer_json(admin::Result(unexpected(admin::AdminError::of(code, std::move(message)))));
}

std::vector<proto::AdminResponse> answer_pieces(std::string text) {
  if (text.size() > kMaxAnswerBytes) text = json::compact(error_answer(Code::failed, "answer too large"));
  std::vector<proto::AdminResponse> out;
  std::size_t at = 0;
  do {
    const auto n = std::min(kPieceBytes, text.size() - at);
    proto::AdminResponse piece;
    piece.json.assign(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    piece.more = at < text.size();
    out.push_back(std::move(piece));
  } while (at < text.size());
  return out;
}

ReadRequest read_request(std::string_view json) {
  ReadRequest out;
  auto command = admin::Command::from_json_str(json);
  if (!command) {
    out.refusal = error_answer(Code::invalid, command.error().text());
    return out;
  }
  if (command->method() == "server.key_import") {
    out.refusal = error_answer(Code::refused, "this command only works on the server's own PC");
    return out;
  }
  out.name = command_name(json);
  out.command.emplace(std::move(*command));
  return out;
}

asio::awaitable<void> send_answer(std::shared_ptr<server::SendQueue> queue, std::uint32_t request_id,
                                  const json::Value& answer) {
  auto ex = co_await asio::this_coro::executor;
  auto pieces = answer_pieces(json::compact(answer));
  for (auto& piece : pieces) {
    server::OutItem item{std::move(piece), request_id};
    // The queue takes no waiters: a full one is tried again shortly. It is
    // full only while the connection's writer cannot keep up.
    while (!queue->try_push(item)) {
      if (queue->closed()) co_return;
      asio::steady_timer t(ex, std::chrono::milliseconds(2));
      asio::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

asio::awaitable<void> serve_session(std::shared_ptr<const RemoteAdmin> admin, std::shared_ptr<server::Server> server,
                                    control::Reader& reader, std::shared_ptr<server::SendQueue> queue) {
  const Runner pool;  // (named: GCC 12 and temporaries in a co_await expression)
  co_await serve_session(std::move(admin), std::move(server), reader, std::move(queue), pool);
}

asio::awaitable<void> serve_session(std::shared_ptr<const RemoteAdmin> admin, std::shared_ptr<server::Server> server,
                                    control::Reader& reader, std::shared_ptr<server::SendQueue> queue, Runner runner) {
  auto context = server->admin.with([](const std::weak_ptr<server::AdminContext>& w) { return w.lock(); });
  if (!context) co_return;
  if (!runner) {
    if (!context->blocking) co_return;
    runner = pool_runner(context);
  }
  auto ex = co_await asio::this_coro::executor;
  auto bucket = session::RateBucket::full(kRequestsPerSecond, kRequestBurst, server->clock->now());
  auto permits = std::make_shared<Permits>();
  const std::string actor = admin->name + " (remote)";
  // The pieces of the request still coming in, for one request id at a time;
  // past the bound they are dropped and the request is refused once whole.
  std::string pieces;
  std::optional<std::uint32_t> pieces_of;
  bool pieces_over = false;

  for (;;) {
    auto envelope = co_await control::recv(reader);
    if (!envelope || !*envelope) break;
    const std::uint32_t rid = (*envelope)->request_id;
    const auto* request = (*envelope)->get<proto::AdminRequest>();
    if (!request) {
      session::send_error(*queue, rid, proto::ErrorCode::invalid_request, "only admin requests on this connection");
      continue;
    }
    if (request->more || pieces_of) {
      if (pieces_of != rid) {
        pieces.clear();
        pieces_over = false;
        pieces_of = rid;
      }
      if (!pieces_over && pieces.size() + request->json.size() > kMaxImportBytes) {
        pieces_over = true;
        std::string().swap(pieces);
      }
      if (!pieces_over) pieces += request->json;
      if (request->more) continue;
    }
    const bool over = pieces_over;
    std::string text = pieces_of ? std::move(pieces) : request->json;
    pieces.clear();
    pieces_of.reset();
    pieces_over = false;
    // The channel's own answers are queued before the next message is read.
    json::Value refusal;
    if (!bucket.take(server->clock->now())) {
      refusal = error_answer(Code::rate_limited, "too many commands, slow down");
      co_await send_answer(queue, rid, refusal);
      continue;
    }
    if (!permits->try_take()) {
      refusal = error_answer(Code::rate_limited, "too many commands at once");
      co_await send_answer(queue, rid, refusal);
      continue;
    }
    Permit permit(permits);
    if (!is_final_boss(*server, admin->identity_key, admin->ip)) {
      SPDLOG_WARN("remote admin: no longer Final Boss fingerprint={}", admin->fingerprint);
      refusal = error_answer(Code::refused, "you are no longer the Final Boss of this server");
      co_await send_answer(queue, rid, refusal);
      break;
    }
    if (over) {
      co_await send_answer(queue, rid, error_answer(Code::invalid, "request too large"));
      continue;
    }
    auto read = read_request(text);
    if (read.command && text.size() > kMaxRequestBytes && read.command->method() != "setup.import")
      read = ReadRequest{std::nullopt, read.name, error_answer(Code::invalid, "request too large")};
    if (!read.command) {
      co_await send_answer(queue, rid, read.refusal);
      continue;
    }
    spdlog::debug("remote admin command cmd={} who={}", read.name, admin->name);
    // The task is not bound to the channel: a command running when the
    // channel ends still finishes, and its answer meets a closed queue.
    auto shared_permit = std::make_shared<Permit>(std::move(permit));
    runner(actor, std::move(*read.command), [ex, queue, rid, shared_permit](admin::Result result) mutable {
      auto answer = admin::answer_json(result);
      asio::post(ex, [ex, queue, rid, answer = std::move(answer), shared_permit]() mutable {
        asio::co_spawn(ex, answer_then_release(queue, rid, std::move(answer), Permit(std::move(*shared_permit))),
                       asio::detached);
      });
    });
  }
  SPDLOG_INFO("remote admin disconnected ip={} fingerprint={}", admin->ip, admin->fingerprint);
}

}  // namespace korvan::remote
