/*
 * Gives framing code two stream halves that need no network. The test fills a Shared record and
 * keeps a pointer to it while the code under test owns the FakeRecv, so the script and the read
 * count stay in reach. Every operation finishes without waiting.
 */
#pragma once
// Stream halves with scripted input and recorded output, for framing tests.
#include <deque>

#include "korvan/net/link.hpp"

namespace korvan::test {

class FakeRecv final : public link::detail::RecvImpl {
 public:
  struct Shared {
    std::deque<Bytes> pieces;  // handed out one per read
    bool end = true;           // after the pieces: the end, or a reset
    int reads = 0;
  };
  explicit FakeRecv(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  asio::awaitable<link::Result<std::optional<Bytes>>> read(std::size_t max) override {
    // Counted before the outcome is known, so the read that finds the end or the reset counts too.
    ++s_->reads;
    if (s_->pieces.empty()) {
      if (s_->end) co_return std::optional<Bytes>();
      co_return unexpected(link::LinkError::connection("stream reset by peer: error 7"));
    }
    Bytes p = std::move(s_->pieces.front());
    s_->pieces.pop_front();
    // What exceeds `max` goes back to the front for the next read: a piece of 5 bytes read with
    // max 3 gives 3 bytes, then 2.
    if (p.size() > max) {
      s_->pieces.emplace_front(p.begin() + static_cast<std::ptrdiff_t>(max), p.end());
      p.resize(max);
    }
    co_return std::optional<Bytes>(std::move(p));
  }
  asio::awaitable<link::Result<Bytes>> read_to_end(std::size_t limit) override {
    Bytes out;
    for (;;) {
      auto r = co_await read(65536);
      if (!r) co_return unexpected(link::LinkError::protocol("read error: " + r.error().detail));
      if (!*r) co_return out;
      // Checked before the bytes are added, so a stream of exactly `limit` bytes passes.
      if (out.size() + (*r)->size() > limit) co_return unexpected(link::LinkError::protocol("stream too long"));
      out.insert(out.end(), (*r)->begin(), (*r)->end());
    }
  }
  void stop() override {}

 private:
  std::shared_ptr<Shared> s_;
};

class FakeSend final : public link::detail::SendImpl {
 public:
  // One entry per write() call, so a test can tell one write from several.
  std::vector<Bytes> writes;
  bool finished = false;
  asio::awaitable<link::Result<void>> write(ByteSpan data) override {
    writes.emplace_back(data.begin(), data.end());
    co_return link::Result<void>{};
  }
  asio::awaitable<link::Result<void>> finish() override {
    finished = true;
    co_return link::Result<void>{};
  }
  asio::awaitable<link::Result<void>> delivered() override { co_return link::Result<void>{}; }
};

}  // namespace korvan::test
