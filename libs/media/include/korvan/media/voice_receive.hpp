#pragma once
// The receive half of the voice path: the playout of VoicePlayout with one
// Opus decoder per remote speaker, which conceals a lost frame and decodes
// the redundant copy the next packet carries.
#include "korvan/media/opus.hpp"
#include "korvan/media/voice_policy.hpp"

namespace korvan::media {

class VoiceReceiver : public VoicePlayout {
 public:
  VoiceReceiver();
};

}  // namespace korvan::media
