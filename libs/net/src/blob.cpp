/*
 * Carries one blob per unidirectional stream: a control frame with the header, then the raw bytes
 * up to the stream's end. The sender stops at the first failed step. The receiver reads the whole
 * stream before it decodes the header, and accepts only a body of exactly the stated length.
 */
#include "coro_warnings.hpp"
#include "korvan/net/blob.hpp"

#include "korvan/proto/control.hpp"

namespace korvan::blob {

using link::LinkError;
using link::Result;

asio::awaitable<Result<void>> send(const Link& l, const proto::BlobHeader& header, ByteSpan blob) {
  auto frame = control::encode_frame(proto::Envelope::of(header));
  if (!frame) co_return unexpected(LinkError::protocol("header too large"));
  auto s = co_await link::open_uni(l);
  if (!s) co_return unexpected(s.error());
  if (auto r = co_await link::write(*s, *frame); !r) co_return r;
  if (auto r = co_await link::write(*s, blob); !r) co_return r;
  if (auto r = co_await link::finish(*s); !r) co_return r;
  // A blob counts as sent only when the peer took all of it.
  co_return co_await s->impl().delivered();
}

asio::awaitable<Result<Received>> recv(const link::RecvStream& stream, std::size_t max_blob) {
  auto all = co_await link::read_to_end(stream, max_blob + 1024);
  if (!all) co_return unexpected(LinkError::protocol("blob: " + all.error().text()));
  // Decoding eats the frame from the front of `head`, so it works on a bounded copy and `all`
  // stays whole. What `head` lost is the frame's length: if 40 of 3000 bytes went, the body is
  // 2960.
  Bytes head(all->begin(), all->begin() + static_cast<std::ptrdiff_t>(std::min(all->size(), kHeaderWindow)));
  const std::size_t window = head.size();
  auto env = control::decode_frame(head);
  const proto::BlobHeader* h = env ? env->get<proto::BlobHeader>() : nullptr;
  if (!h) co_return unexpected(LinkError::protocol("blob without a valid header"));
  const std::size_t used = window - head.size();
  const std::size_t rest = all->size() - used;
  if (h->size > max_blob || rest != h->size) co_return unexpected(LinkError::protocol("blob does not have the stated size"));
  Received out{*h, Bytes(all->begin() + static_cast<std::ptrdiff_t>(used), all->end())};
  co_return out;
}

}  // namespace korvan::blob
