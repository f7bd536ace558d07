/*
 * Supplies the playout with a factory that makes an Opus decoder for each new speaker.
 */
#include "korvan/media/voice_receive.hpp"


namespace korvan::media {

namespace {

class OpusFrames final : public FrameDecoder {
 public:
  explicit OpusFrames(Decoder decoder) : decoder_(std::move(decoder)) {}

  std::optional<std::vector<float>> decode(const Playout& p) override {
    const bool fec = p.kind == Playout::Kind::Fec;
    // Concealment passes an empty span, which the decoder turns into a null packet. For Fec the
    // bytes are those of the following packet, which stays buffered for its own turn.
    auto out = decoder_.decode(p.kind == Playout::Kind::Conceal ? ByteSpan{} : ByteSpan(p.bytes), fec);
    if (!out) return std::nullopt;
    return std::move(*out);
  }

 private:
  Decoder decoder_;
};

}  // namespace

VoiceReceiver::VoiceReceiver()
    : VoicePlayout([]() -> expected<std::unique_ptr<FrameDecoder>, MediaError> {
        auto decoder = Decoder::create();
        KORVAN_TRY(decoder);
        return std::make_unique<OpusFrames>(std::move(*decoder));
      }) {}

}  // namespace korvan::media
