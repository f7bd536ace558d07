#pragma once
// Content authentication and protection (RFC 9420 section 6): signatures,
// membership tags, transcript hashes and PrivateMessage for application data.
#include <optional>

#include "korvan/crypto/mls/key_schedule.hpp"
#include "korvan/crypto/mls/messages.hpp"

namespace korvan::mls::framing {

Bytes content_tbs(WireFormat wf, const FramedContent& content, const GroupContext* context);
Bytes sign_content(ByteSpan signature_private, WireFormat wf, const FramedContent& content, const GroupContext* ctx);
bool verify_content(ByteSpan signature_public, WireFormat wf, const FramedContent& content, const GroupContext* ctx,
                    ByteSpan signature);
Bytes membership_tag(ByteSpan membership_key, const FramedContent& content, const FramedContentAuthData& auth,
                     const GroupContext& ctx);
Bytes authenticated_content(WireFormat wf, const FramedContent& content, const FramedContentAuthData& auth);
Bytes proposal_ref(const Bytes& authenticated_content);

// confirmed = Hash(interim_before || ConfirmedTranscriptHashInput)
Bytes confirmed_transcript_hash(ByteSpan interim_before, WireFormat wf, const FramedContent& content,
                                ByteSpan signature);
// interim = Hash(confirmed || InterimTranscriptHashInput)
Bytes interim_transcript_hash(ByteSpan confirmed, ByteSpan confirmation_tag);

// Padmé: lengths of 2 or more round up so that the low E - S bits are zero.
std::size_t padme(std::size_t length);

// Application data as PrivateMessage. `reuse_guard` is random unless given (tests).
std::optional<PrivateMessage> protect_application(const GroupContext& ctx, SecretTree& tree,
                                                  ByteSpan sender_data_secret, ByteSpan signature_private,
                                                  std::uint32_t leaf, ByteSpan data, ByteSpan authenticated_data = {});

struct Unprotected {
  FramedContent content;
  FramedContentAuthData auth;
};
// Decrypts; the caller checks the signature with the sender's key.
std::optional<Unprotected> unprotect(const PrivateMessage& msg, SecretTree& tree, ByteSpan sender_data_secret);

}  // namespace korvan::mls::framing
