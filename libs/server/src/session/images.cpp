// Chat pictures: one incoming blob stream at a time, received whole, checked
// and passed on to each recipient by a task of its own.
#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>

#include "common.hpp"
#include "korvan/net/blob.hpp"
#include "korvan/server/core/server.hpp"
#include "within.hpp"

namespace korvan::session {
namespace {

void refuse_image(Server& server, std::uint32_t session, std::string_view reason) {
  SPDLOG_INFO("image refused session={} message={}", session, reason);
  server.with_state([&](State& s) {
    state::send(s, session, 0, proto::Error{wire(ErrorCode::picture_refused), std::string(reason)});
  });
}

// Holds the sender's share of the byte budget while any delivery of one
// picture runs; the last delivery to end gives it back.
using Held = std::shared_ptr<void>;

asio::awaitable<void> send_blob_task(Link link, proto::BlobHeader header, std::shared_ptr<const Bytes> data, Held held,
                                     Waits waits) {
  (void)held;
  co_await within(blob::send(link, header, *data), waits, waits.image_send);
}

// Who gets the picture, or why nobody does.
std::variant<std::string, std::vector<Link>> recipients(const State& s, std::uint32_t session,
                                                        const proto::BlobHeader& h) {
  const auto* me = s.sessions().find(session);
  if (!me || !has(me->rights, proto::Right::images)) return std::string("your role cannot send images");
  std::vector<Link> out;
  if (h.channel & server::kWhisperBit) {
    auto members = state::members_of(s, h.channel);
    const bool ok = members.size() == 2 && std::find(members.begin(), members.end(), session) != members.end() &&
                    h.blob_id.size() == 16;
    if (!ok) return std::string("images not allowed in this conversation");
    for (auto id : members)
      if (const auto* e = s.sessions().find(id); id != session && e && e->link) out.push_back(e->link);
    return out;
  }
  const auto* ch = s.channels().find(h.channel);
  if (!ch || h.blob_id.size() != 16 || me->user.channel != h.channel || !ch->info.allow_images || ch->info.chat_off)
    return std::string("images not allowed in this channel");
  for (auto& [id, e] : s.sessions().all())
    if (id != session && e.user.channel == h.channel && e.link) out.push_back(e.link);
  return out;
}

}  // namespace

Images::Images(asio::any_io_executor ex, std::shared_ptr<Server> server, std::uint32_t session, Waits waits)
    : ex_(std::move(ex)),
      server_(std::move(server)),
      session_(session),
      waits_(std::move(waits)),
      budget_(RateBucket::full(1.0, 5.0, server_->clock->now())),
      held_bytes_(std::make_shared<std::atomic<std::size_t>>(0)) {}

void Images::arrived(link::RecvStream stream) {
  waiting_.push_back(std::move(stream));
  if (receiving_) return;
  receiving_ = true;
  asio::co_spawn(ex_, receive_waiting(shared_from_this()), asio::detached);
}

// `self` keeps the pictures' state while its task runs.
asio::awaitable<void> Images::receive_waiting(std::shared_ptr<Images> /*self*/) {
  while (!waiting_.empty()) {
    auto stream = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    co_await receive(std::move(stream));
  }
  receiving_ = false;
}

asio::awaitable<void> Images::receive(link::RecvStream stream) {
  auto& server = *server_;
  const auto session = session_;
  const auto& waits = waits_;
  if (!budget_.take(server.clock->now())) {
    link::stop(stream);
    refuse_image(server, session, "too many images");
    co_return;
  }
  auto got = co_await within(blob::recv(stream, blob::kMaxBlob), waits, waits.image_receive);
  if (!got) {
    SPDLOG_INFO("image stream timed out session={}", session);
    link::stop(stream);
    refuse_image(server, session, "image not received correctly");
    co_return;
  }
  if (!*got) {
    SPDLOG_INFO("image stream broke off session={} error={}", session, got->error().text());
    refuse_image(server, session, "image not received correctly");
    co_return;
  }
  auto image = std::move(**got);
  auto to = server.with_state([&](State& s) { return recipients(s, session, image.header); });
  if (auto* why = std::get_if<std::string>(&to)) {
    refuse_image(server, session, *why);
    co_return;
  }
  const std::size_t size = image.blob.size();
  SPDLOG_INFO("image received session={} bytes={}", session, size);
  auto& links = std::get<std::vector<Link>>(to);
  if (links.empty()) co_return;
  // Slow recipients may keep a picture for a minute each; what one sender
  // can make the server hold is bounded by bytes.
  if (held_bytes_->load() + size > kImageBytesPerSender) {
    refuse_image(server, session, "too many images");
    co_return;
  }
  held_bytes_->fetch_add(size);
  Held held(nullptr, [held_bytes = held_bytes_, size](void*) { held_bytes->fetch_sub(size); });
  auto data = std::make_shared<const Bytes>(std::move(image.blob));
  for (auto& l : links) asio::co_spawn(ex_, send_blob_task(l, image.header, data, held, waits), asio::detached);
}

}  // namespace korvan::session
