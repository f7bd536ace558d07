/*
 * Judges the newest performance samples and returns the findings as a JSON array. Loss and ping
 * are averaged per person over the last few samples, and those averages are held against fixed
 * limits and against the other people, to tell one bad connection from trouble that hits them all.
 * The good-news finding comes last because it depends on nothing else having been found.
 */
#include "korvan/server/diag/replay.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace korvan::replay {
namespace {

using server::records::Insight;
using server::records::PerfSample;
using server::records::PersonSample;

constexpr std::size_t kAveraged = 3;
constexpr std::uint32_t kBadLoss = 50;
// Loss from 10 to 49 permille is neither bad nor clean: such a person is not reported, but does
// stop another from being singled out. Ping from 80 to 149 ms works the same way.
constexpr std::uint32_t kCleanLoss = 9;
constexpr std::uint32_t kBadPing = 150;
constexpr std::uint32_t kGoodPing = 79;
constexpr float kCpuHigh = 80.0f;

const PersonSample* find(const PerfSample& s, const std::string& fingerprint) {
  for (auto& p : s.people)
    if (p.fingerprint == fingerprint) return &p;
  return nullptr;
}

// Points into the newest sample, so the deque must stay unchanged while these exist.
struct Person {
  const PersonSample* now;
  std::uint32_t loss = 0;
  std::uint32_t ping = 0;
};

// Walks back from the newest sample and divides by the samples that hold the person, not by three.
// With 40, absent and 61 the result is 101 / 2 = 50, which already counts as bad loss. Someone
// found nowhere gets 0.
template <class Get>
std::uint32_t recent_average(const std::deque<PerfSample>& samples, const std::string& fingerprint, Get get) {
  std::uint32_t sum = 0, found = 0;
  for (std::size_t k = 0; k < kAveraged && k < samples.size(); ++k) {
    if (auto* p = find(samples[samples.size() - 1 - k], fingerprint)) {
      sum += get(*p);
      ++found;
    }
  }
  return found ? sum / found : 0;
}

// The start of the unbroken run of bad samples up to the newest; 0 when
// the newest one is not bad.
template <class Bad>
std::uint64_t since(const std::deque<PerfSample>& samples, const std::string& fingerprint, Bad bad) {
  std::uint64_t at = 0;
  for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
    // A sample without the person ends the run just as a good one does.
    auto* p = find(*it, fingerprint);
    if (!p || !bad(*p)) break;
    at = it->at_ms;
  }
  return at;
}

}  // namespace

json::Value build(const std::deque<PerfSample>& samples) {
  std::vector<Insight> out;
  // Must come before back(), which needs a non-empty deque.
  if (samples.empty()) return json::Value::array();
  const auto& newest = samples.back();
  std::vector<Person> people;
  for (auto& p : newest.people) {
    people.push_back({&p, recent_average(samples, p.fingerprint, [](const PersonSample& x) { return x.loss_permille; }),
                      recent_average(samples, p.fingerprint, [](const PersonSample& x) { return x.ping_ms; })});
  }
  const std::size_t G = people.size();
  auto others_all = [&](const Person& me, auto pred) {
    for (auto& o : people)
      if (o.now->fingerprint != me.now->fingerprint && !pred(o)) return false;
    return true;
  };

  std::vector<const Person*> lossy;
  for (auto& p : people)
    if (p.loss >= kBadLoss) lossy.push_back(&p);
  // Alone on the server, a lossy person gets user_loss, since there is nobody to compare with.
  if (G >= 2 && lossy.size() == G) {
    std::uint32_t sum = 0;
    for (auto& p : people) sum += p.loss;
    // Permille to percent: averages of 55 and 70 give 125 / 2 = 62, so 6.2.
    out.push_back({.code = "all_loss", .pct = static_cast<double>(static_cast<float>(sum / G) / 10.0f)});
  } else {
    for (auto* p : lossy) {
      out.push_back(
          {.code = "user_loss",
           .name = p->now->name,
           .pct = static_cast<double>(static_cast<float>(p->loss) / 10.0f),
           .only_them = G >= 2 && others_all(*p, [](const Person& x) { return x.loss <= kCleanLoss; }),
           .since_ms = since(samples, p->now->fingerprint,
                             [](const PersonSample& x) { return x.loss_permille >= kBadLoss; })});
    }
  }

  for (auto& p : people) {
    if (G >= 2 && p.ping >= kBadPing && others_all(p, [](const Person& x) { return x.ping <= kGoodPing; })) {
      out.push_back({.code = "user_ping",
                     .name = p.now->name,
                     .since_ms = since(samples, p.now->fingerprint,
                                       [](const PersonSample& x) { return x.ping_ms >= kBadPing; }),
                     .ms = p.ping});
    }
  }

  // The limit is tested before rounding, so 79.6 is not reported although it would round to 80.
  if (newest.cpu_pct && *newest.cpu_pct >= kCpuHigh) {
    out.push_back({.code = "cpu_high", .pct = static_cast<double>(std::round(*newest.cpu_pct))});
  }

  if (out.empty() && G != 0) {
    std::uint64_t sum = 0;
    for (auto& p : people) sum += p.ping;
    out.push_back({.code = "all_good", .people = G, .ping_ms = sum / G});
  }
  return json::to_value(out, json::Layout::answer);
}

}  // namespace korvan::replay
