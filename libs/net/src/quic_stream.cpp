#include "quic_stream.hpp"

#include <fmt/format.h>

namespace korvan::quic::detail {

void Stream::received(const std::uint8_t* data, std::size_t len, bool fin) {
  if (len > 0) rx_.push_back(Bytes(data, data + len));
  if (fin) rx_fin = true;
}

std::optional<Bytes> Stream::take(std::size_t max) {
  if (rx_.empty()) return std::nullopt;
  auto& front = rx_.front();
  const std::size_t n = std::min(front.size() - rx_front_, max);
  Bytes out;
  if (rx_front_ == 0 && n == front.size()) {
    out = rx_.take_front();
    return out;
  }
  out.assign(front.begin() + static_cast<std::ptrdiff_t>(rx_front_),
             front.begin() + static_cast<std::ptrdiff_t>(rx_front_ + n));
  rx_front_ += n;
  if (rx_front_ == front.size()) {
    rx_.pop_front();
    rx_front_ = 0;
  }
  return out;
}

std::size_t Stream::drop_received() {
  std::size_t dropped = 0;
  while (!rx_.empty()) dropped += rx_.take_front().size();
  dropped -= rx_front_;
  rx_front_ = 0;
  return dropped;
}

std::uint64_t Stream::queue(Bytes data) {
  const std::uint64_t n = data.size();
  tx_held_ += data.capacity();
  tx_.push_back(TxChunk{tx_end_, std::move(data)});
  tx_end_ += n;
  return n;
}

std::size_t Stream::unwritten(std::span<ngtcp2_vec> out, bool& fin) const {
  std::size_t nvec = 0;
  std::uint64_t total = 0;
  // The chunks already written lie at the front; acknowledged ones are gone.
  for (std::size_t i = 0, n = tx_.size(); i < n && nvec < out.size(); ++i) {
    const auto& c = tx_[i];
    const std::uint64_t end = c.offset + c.data.size();
    if (end <= tx_written_) continue;
    const auto skip = static_cast<std::size_t>(tx_written_ > c.offset ? tx_written_ - c.offset : 0);
    out[nvec++] = {const_cast<std::uint8_t*>(c.data.data()) + skip, c.data.size() - skip};
    total += c.data.size() - skip;
  }
  fin = fin_requested && tx_written_ + total == tx_end_;
  return nvec;
}

bool Stream::advance(std::uint64_t n, bool fin) {
  tx_written_ += n;
  if (fin && tx_written_ == tx_end_) fin_sent = true;
  return nothing_to_write();
}

std::uint64_t Stream::acked(std::uint64_t offset, std::uint64_t len) {
  const std::uint64_t end = offset + len;
  if (end <= tx_acked_) return 0;
  const std::uint64_t fresh = end - tx_acked_;
  tx_acked_ = end;
  while (!tx_.empty() && tx_.front().offset + tx_.front().data.size() <= tx_acked_) {
    tx_held_ -= tx_.front().data.capacity();
    tx_.pop_front();
  }
  return fresh;
}

std::uint64_t Stream::close_send() {
  const std::uint64_t open = tx_end_ - tx_acked_;
  // A stream closed after its last byte and end went out is delivered.
  if (fin_sent && !stop_code) tx_acked_ = tx_end_;
  closed = true;
  drop_send();
  return open;
}

void Stream::drop_send() {
  while (!tx_.empty()) tx_.pop_front();
  tx_held_ = 0;
}

Result<void> Stream::delivery() const {
  if (stop_code) return unexpected(LinkError::connection(fmt::format("sending stopped by peer: error {}", *stop_code)));
  if (all_acked()) return {};
  return unexpected(LinkError::connection("connection lost"));
}

}  // namespace korvan::quic::detail
