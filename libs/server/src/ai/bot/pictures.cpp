/*
 * Brings the two halves of a picture together in either order, and lines pictures up with the
 * questions about them. Pairing keeps whichever half came first, by blob id, until the other
 * arrives or it expires. PictureCache works per sender and privacy: expect marks a picture on its
 * way, ask then parks questions, and put, failed or due releases them. Both clear old entries when
 * called, so no timer of their own is needed.
 */
#include "ai/bot/pictures.hpp"

#include "korvan/server/ai/vision.hpp"

namespace korvan::bot {
namespace {

std::uint64_t seconds_of(TimePoint t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// Keeps waiting_bytes_ equal to the sum of the stored sizes; the size must be read before the
// entry goes.
void Pairing::drop_bytes(std::map<Bytes, Waiting>::iterator it) {
  waiting_bytes_ -= it->second.sealed.size();
  bytes_.erase(it);
}

void Pairing::prune(TimePoint now) {
  std::erase_if(announcements_, [&](const auto& e) { return now - e.second.second > kHalfLife; });
  for (auto it = bytes_.begin(); it != bytes_.end();) {
    // Taken first, because erasing makes the current iterator invalid.
    auto next = std::next(it);
    if (now - it->second.at > kHalfLife) drop_bytes(it);
    it = next;
  }
}

std::optional<CompletePicture> Pairing::blob_arrived(const Bytes& id, Bytes sealed, TimePoint now) {
  prune(now);
  if (auto it = announcements_.find(id); it != announcements_.end()) {
    CompletePicture out{std::move(it->second.first), std::move(sealed)};
    announcements_.erase(it);
    return out;
  }
  // emplace does not overwrite, so an older blob with this id must go first or the count would
  // drift.
  if (auto old = bytes_.find(id); old != bytes_.end()) drop_bytes(old);
  // Could never fit. Past this point the loop below ends at the latest with an empty map.
  if (sealed.size() > kWaitingBytes) return std::nullopt;
  // With 40 MiB waiting and 30 MiB arriving, 70 exceeds 64, so the oldest goes.
  while (waiting_bytes_ + sealed.size() > kWaitingBytes) {
    auto oldest = bytes_.begin();
    for (auto it = bytes_.begin(); it != bytes_.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    drop_bytes(oldest);
  }
  waiting_bytes_ += sealed.size();
  bytes_.emplace(id, Waiting{std::move(sealed), now});
  return std::nullopt;
}

std::optional<CompletePicture> Pairing::announced(const Bytes& id, Announcement announcement, TimePoint now) {
  prune(now);
  if (auto it = bytes_.find(id); it != bytes_.end()) {
    waiting_bytes_ -= it->second.sealed.size();
    CompletePicture out{std::move(announcement), std::move(it->second.sealed)};
    bytes_.erase(it);
    return out;
  }
  announcements_.insert_or_assign(id, std::pair{std::move(announcement), now});
  return std::nullopt;
}

void PictureCache::prune(TimePoint now) { vision::prune(pictures_, expected_, seconds_of(now)); }

void PictureCache::expect(const QuestionKey& key, TimePoint now) {
  prune(now);
  expected_[key] = seconds_of(now);
}

PictureCache::Asked PictureCache::ask(const QuestionKey& key, std::string_view text, TimePoint now) {
  prune(now);
  if (expected_.contains(key)) {
    // Further questions join the first, "a" and "b" as two lines, but keep its time, so the wait
    // does not grow.
    auto [it, fresh] = parked_.try_emplace(key, Parked{std::string(text), now});
    if (!fresh) {
      if (!it->second.text.empty()) it->second.text += '\n';
      it->second.text += text;
    }
    return {true, nullptr};
  }
  return {false, take(key, now)};
}

std::optional<std::string> PictureCache::put(const QuestionKey& key, SharedPicture picture, TimePoint now) {
  prune(now);
  expected_.erase(key);
  std::optional<std::string> question;
  if (auto it = parked_.find(key); it != parked_.end()) {
    question = std::move(it->second.text);
    parked_.erase(it);
  }
  std::optional<TimePoint> due;
  // A private picture without words gets its own deadline, 6 seconds on. take clears it when a
  // question comes sooner.
  if (!question && key.is_private) due = now + kPrivateAlone;
  pictures_.insert_or_assign(key, Kept{std::move(picture), seconds_of(now), now, due});
  return question;
}

SharedPicture PictureCache::take(const QuestionKey& key, TimePoint now) {
  auto it = pictures_.find(key);
  if (it == pictures_.end() || now - it->second.used_at > kReuse) return nullptr;
  // Each use starts the 120 seconds of reuse again.
  it->second.used_at = now;
  it->second.due.reset();
  return it->second.picture;
}

std::optional<std::string> PictureCache::failed(const QuestionKey& key, TimePoint now) {
  prune(now);
  expected_.erase(key);
  auto it = parked_.find(key);
  if (it == parked_.end()) return std::nullopt;
  std::string text = std::move(it->second.text);
  parked_.erase(it);
  return text;
}

PictureCache::Due PictureCache::due(TimePoint now) {
  prune(now);
  Due out;
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (now - it->second.at >= kParkedWait) {
      // Stops later questions from being parked for a picture that is overdue.
      expected_.erase(it->first);
      out.questions.emplace_back(it->first, std::move(it->second.text));
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, kept] : pictures_) {
    if (!kept.due || *kept.due > now) continue;
    // Handed out once; the picture stays for follow-up questions.
    kept.due.reset();
    kept.used_at = now;
    out.pictures.emplace_back(key, kept.picture);
  }
  return out;
}

}  // namespace korvan::bot
