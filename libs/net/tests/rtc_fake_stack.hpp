/*
 * The test and the FakeStack share one FakeState, so a test can keep its pointer after handing the
 * stack over and go on scripting and reading. Queued outputs leave poll_output in the order they
 * went in, and once the queue is empty a poll yields a Wake. Calls such as write or close record
 * or change that state but queue no output, so a test that wants a reply to them must queue it
 * itself.
 */
#pragma once
// A scripted stack: the test queues what it yields and reads what the driver
// wrote.
#include <map>
#include <memory>

#include "rtc/stack.hpp"

namespace korvan::rtc::test {

struct FakeChannel {
  bool open = false;
  std::size_t buffered = 0;
  std::vector<Bytes> written;
};

struct FakeState {
  std::deque<StackOutput> out;
  std::map<std::uint16_t, FakeChannel> channels;
  std::vector<std::uint16_t> closed_channels;
  std::vector<Bytes> fed;
  WriteResult next_write = WriteResult::Taken;
  std::optional<TimePoint> wake;
  std::uint16_t next_id = 1;
  bool closed = false;
  int timeouts = 0;

  void event(StackEvent e) { out.push_back(std::move(e)); }
  // The channel is marked open before the event is queued, so channel_open(id) is already true
  // when ChannelOpen is polled.
  void open(std::uint16_t id, std::string label) {
    channels[id].open = true;
    StackEvent e;
    e.kind = StackEvent::Kind::ChannelOpen;
    e.channel = id;
    e.label = std::move(label);
    event(std::move(e));
  }
  void message(std::uint16_t id, Bytes data) {
    StackEvent e;
    e.kind = StackEvent::Kind::ChannelMessage;
    e.channel = id;
    e.data = std::move(data);
    event(std::move(e));
  }
  void simple(StackEvent::Kind k, std::uint16_t id = 0) {
    StackEvent e;
    e.kind = k;
    e.channel = id;
    event(std::move(e));
  }
};

class FakeStack final : public Stack {
 public:
  explicit FakeStack(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  StackOutput poll_output(TimePoint now) override {
    if (!s_->out.empty()) {
      auto o = std::move(s_->out.front());
      s_->out.pop_front();
      return o;
    }
    // Reading wake does not clear it: the same time comes back until the test changes it.
    return Wake{s_->wake.value_or(now + std::chrono::hours(1))};
  }
  bool handle_datagram(ByteSpan data, TimePoint) override {
    s_->fed.emplace_back(data.begin(), data.end());
    return true;
  }
  void handle_timeout(TimePoint) override { ++s_->timeouts; }
  std::optional<std::uint16_t> open_channel(std::string_view, ChannelOptions) override {
    const auto id = s_->next_id;
    // From the default start the ids run 1, 3, 5, which leaves the even ones to the test.
    s_->next_id += 2;
    // This creates the entry with open still false; the channel counts as open after the test
    // calls open(id).
    s_->channels[id];
    return id;
  }
  bool channel_open(std::uint16_t id) const override {
    auto it = s_->channels.find(id);
    return it != s_->channels.end() && it->second.open;
  }
  std::size_t buffered_amount(std::uint16_t id) const override {
    auto it = s_->channels.find(id);
    return it == s_->channels.end() ? 0 : it->second.buffered;
  }
  std::size_t queued() const override {
    std::size_t n = 0;
    for (const auto& [id, c] : s_->channels) n += c.buffered;
    return n;
  }
  WriteResult write(std::uint16_t id, ByteSpan message) override {
    // A message is kept only when the result is Taken, and next_write then stays in force for
    // later writes.
    if (s_->next_write == WriteResult::Taken) s_->channels[id].written.emplace_back(message.begin(), message.end());
    return s_->next_write;
  }
  void close_channel(std::uint16_t id) override {
    s_->closed_channels.push_back(id);
    // The entry stays in the map, so what was written can still be read after the close.
    if (auto it = s_->channels.find(id); it != s_->channels.end()) it->second.open = false;
  }
  void close() override { s_->closed = true; }
  bool closed() const override { return s_->closed; }
  std::optional<std::array<std::uint8_t, 32>> exporter() const override { return std::nullopt; }

 private:
  std::shared_ptr<FakeState> s_;
};

}  // namespace korvan::rtc::test
