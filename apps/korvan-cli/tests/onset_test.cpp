#include "onset.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvan/media/opus.hpp"

namespace korvan::cli::measure {
namespace {

// The measurement's beep through the real codec: a second of silence, then
// the 100 ms tone as the run makes it. Its sound starts the codec's
// look-ahead into its first decoded frame, and that is where it is timed,
// whether the loud stretch is found by the 20 ms frame (the decoder's side)
// or by the 10 ms block (the speaker's).
TEST(Onset, ABeepIsTimedWhereItSoundsNotWhereItsFrameStarts) {
  auto encoder = media::Encoder::create({32000, 10, true});
  auto decoder = media::Decoder::create();
  ASSERT_TRUE(encoder && decoder);
  const std::ptrdiff_t lookahead = encoder->lookahead();
  ASSERT_GT(lookahead, 0);
  std::vector<float> decoded;
  for (std::uint64_t k = 0; k < 55; ++k) {
    std::vector<float> frame(960, 0.0f);
    if (k >= 50)
      for (std::size_t i = 0; i < frame.size(); ++i) {
        const auto n = static_cast<float>(k * 960 + i);
        frame[i] = 0.5f * std::sin((n / 48000.0f) * 6283.1855f);
      }
    auto packet = encoder->encode(frame);
    ASSERT_TRUE(packet);
    auto out = decoder->decode(*packet, false);
    ASSERT_TRUE(out);
    out->resize(960);
    decoded.insert(decoded.end(), out->begin(), out->end());
  }
  const std::ptrdiff_t beep = 50 * 960;  // where the beep's frame starts
  for (const std::size_t stretch : {960u, 480u}) {
    SCOPED_TRACE(stretch);
    // The first stretch loud as a whole, as the run and the speaker judge it.
    std::size_t at = 0;
    auto loud = [&](std::size_t from) {
      float sum = 0;
      for (std::size_t i = from; i < from + stretch; ++i) sum += decoded[i] * decoded[i];
      const float m = sum / static_cast<float>(stretch);
      return m > 1e-10f && 10.0f * std::log10(m) > -20.0f;
    };
    while (at + stretch <= decoded.size() && !loud(at)) at += stretch;
    ASSERT_LT(at + stretch, decoded.size());
    const std::span<const float> all(decoded);
    const auto onset = static_cast<std::ptrdiff_t>(at) +
                       onset_in(all.subspan(at - stretch, stretch), all.subspan(at, stretch)) - beep;
    // Within a millisecond of the look-ahead; never before it.
    EXPECT_GE(onset, lookahead - 48);
    EXPECT_LE(onset, lookahead + 48);
  }
}

}  // namespace
}  // namespace korvan::cli::measure
