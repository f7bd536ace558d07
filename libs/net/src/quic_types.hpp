#pragma once
// Small shared pieces of the QUIC engine: sizes, connection ids as keys and
// the allocation-free queues the connections use.
#include <ngtcp2/ngtcp2.h>

#include <asio/strand.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "completion.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/net/datagram_socket.hpp"
#include "korvan/net/link.hpp"
#include "korvan/net/places.hpp"

namespace korvan::quic::detail {

using net::detail::Completion;
using Strand = asio::strand<asio::any_io_executor>;
using link::CloseInfo;
using link::LinkError;
using link::Result;

// The largest UDP payload a connection sends (also the path-MTU probing ceiling).
inline constexpr std::size_t kMaxPacket = 1452;
// The smallest datagram that may carry a client's first Initial.
inline constexpr std::size_t kMinInitialDatagram = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
// Length of the connection ids this endpoint hands out.
inline constexpr std::size_t kScidLen = 18;
// The largest DATAGRAM frame this side accepts.
inline constexpr std::uint64_t kMaxDatagramFrame = 65535;
// How long a Retry token is taken back.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};
// Packets with something to acknowledge that make the receiver acknowledge at once.
inline constexpr std::size_t kAckThreshold = 16;
// The longest this side waits before acknowledging, told to the peer; the
// peer's probe time-out allows for it.
inline constexpr std::chrono::milliseconds kMaxAckDelay{50};
// How long packets that carried only datagrams wait for their acknowledgement:
// below kMaxAckDelay by what a late timer on a busy host may add.
inline constexpr std::chrono::milliseconds kDatagramAckDelay{40};
// Packets that leave in one system call.
inline constexpr std::size_t kTxBatch = 64;
// A close reason longer than this is cut.
inline constexpr std::size_t kMaxCloseReason = 1024;
// The closing or draining period lasts three probe time-outs, at most this long.
inline constexpr std::chrono::seconds kMaxDrainPeriod{3};
// Unfinished handshakes are shared by network (net::Places); once more
// than half of the places are taken, a handshake begun gets only the places'
// patience.
inline ngtcp2_tstamp to_ts(korvan::TimePoint t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline korvan::TimePoint from_ts(ngtcp2_tstamp t) {
  return korvan::TimePoint(std::chrono::duration_cast<korvan::TimePoint::duration>(std::chrono::nanoseconds(t)));
}
inline constexpr ngtcp2_tstamp kNever = UINT64_MAX;

// A connection ID as the routing key: no allocation per lookup.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
  std::uint8_t len = 0;
  CidKey() = default;
  CidKey(const std::uint8_t* d, std::size_t n) : len(static_cast<std::uint8_t>(std::min(n, data.size()))) {
    std::copy_n(d, len, data.begin());
  }
  bool operator==(const CidKey& o) const {
    return len == o.len && std::equal(data.begin(), data.begin() + len, o.data.begin());
  }
};
struct CidHash {
  std::size_t operator()(const CidKey& k) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data.data()), k.len));
  }
};

// Datagrams in order, packed into one buffer, so that a queue that has grown
// once takes more without allocating.
class DatagramQueue {
 public:
  void push(ByteSpan d) {
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    ends_.push_back(bytes_.size());
  }
  bool empty() const { return head_ == ends_.size(); }
  std::size_t size() const { return ends_.size() - head_; }
  // Bytes of the datagrams still queued.
  std::size_t bytes() const { return bytes_.size() - start(head_); }
  ByteSpan front() const { return ByteSpan(bytes_.data() + start(head_), ends_[head_] - start(head_)); }
  void pop() {
    if (++head_ == ends_.size()) clear();
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
    head_ = 0;
  }
  void swap(DatagramQueue& o) noexcept {
    bytes_.swap(o.bytes_);
    ends_.swap(o.ends_);
    std::swap(head_, o.head_);
  }

 private:
  std::size_t start(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
  Bytes bytes_;
  std::vector<std::size_t> ends_;
  std::size_t head_ = 0;
};

// A FIFO on one vector: nothing allocated until the first entry, and once
// grown it takes and gives without allocating (std::deque allocates a block
// on construction and every few entries).
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  const T& operator[](std::size_t i) const { return items_[head_ + i]; }
  void push_back(T v) {
    if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(v));
  }
  void pop_front() {
    items_[head_++] = T();
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }
  void push_front(T v) {
    if (head_ > 0)
      items_[--head_] = std::move(v);
    else
      items_.insert(items_.begin(), std::move(v));
  }
  // Takes the oldest entry out.
  T take_front() {
    T v = std::move(items_[head_]);
    pop_front();
    return v;
  }
  void swap(Fifo& o) noexcept {
    items_.swap(o.items_);
    std::swap(head_, o.head_);
  }
  template <class Pred>
  void erase_if(Pred p) {
    items_.erase(std::remove_if(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), p), items_.end());
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace korvan::quic::detail
