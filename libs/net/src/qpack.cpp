/*
 * Turns HTTP/3 field sections into lists of fields and back, on top of nghttp3. The decoder and
 * the encoder each own one nghttp3 object for their whole life; if its creation fails the pointer
 * stays null, and their operations return an error for that. Both directions hold a section to
 * kMaxFieldSection, counted as names plus values plus 32 per field. Failures come back as h3
 * errors whose kind separates a bad section from a bad encoder or decoder stream.
 */
#include "qpack.hpp"

#include <nghttp3/nghttp3.h>

namespace korvan::qpack {
namespace {

using QpackFailure = h3::Error::Kind;

h3::Error decompression(std::string t) { return h3::Error{QpackFailure::qpack_decompression_failed, std::move(t)}; }
h3::Error section_too_large() { return h3::Error{QpackFailure::excessive_load, "field section too large"}; }

// Frees the context on every way out of decode. The pointer starts null, so a failed creation
// leaves nothing to delete.
struct StreamContext {
  nghttp3_qpack_stream_context* s = nullptr;
  ~StreamContext() {
    if (s) nghttp3_qpack_stream_context_del(s);
  }
};

// Copies the bytes, so the string stays valid after the buffer's reference is given up.
std::string rc_text(nghttp3_rcbuf* b) {
  const auto v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

}  // namespace

// The two zeros are the largest dynamic table and the number of streams that may be blocked.
Decoder::Decoder() { nghttp3_qpack_decoder_new(&d_, 0, 0, nghttp3_mem_default()); }
Decoder::~Decoder() {
  if (d_) nghttp3_qpack_decoder_del(d_);
}

h3::Result<h3::Fields> Decoder::decode(std::int64_t stream_id, ByteSpan section) {
  if (!d_) return unexpected(decompression("no QPACK decoder"));
  // Limits the encoded size before any work. The decoded size has its own check below, since
  // static table references and Huffman coding let a short section grow.
  if (section.size() > h3::kMaxFieldSection) return unexpected(section_too_large());
  StreamContext ctx;
  if (nghttp3_qpack_stream_context_new(&ctx.s, stream_id, nghttp3_mem_default()) != 0)
    return unexpected(decompression("no memory"));
  h3::Fields out;
  std::size_t total = 0;
  const std::uint8_t* p = section.data();
  std::size_t left = section.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    std::uint8_t flags = 0;
    // The final 1 says that the input ends here. A call may stop after one field, having used n
    // bytes, so the loop goes on with the rest.
    const auto n = nghttp3_qpack_decoder_read_request(d_, ctx.s, &nv, &flags, p, left, 1);
    if (n < 0) {
      nghttp3_qpack_decoder_cancel_stream(d_, stream_id);
      return unexpected(decompression(nghttp3_strerror(static_cast<int>(n))));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      h3::Field f{rc_text(nv.name), rc_text(nv.value)};
      // An emitted field hands over a reference to each buffer. Both are given up before the size
      // check, so that its early return leaks nothing.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      // RFC 9114's size of a section: names and values plus 32 per field.
      total += f.name.size() + f.value.size() + 32;
      if (total > h3::kMaxFieldSection) {
        nghttp3_qpack_decoder_cancel_stream(d_, stream_id);
        return unexpected(section_too_large());
      }
      out.push_back(std::move(f));
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      // No blocked streams are allowed: a reference past the table is an error.
      nghttp3_qpack_decoder_cancel_stream(d_, stream_id);
      return unexpected(decompression("field section refers to the dynamic table"));
    }
    // No progress and no input left: without this the loop would not end.
    if (n == 0 && left == 0) return unexpected(decompression("field section ends early"));
  }
  if (left != 0) return unexpected(decompression("bytes after the field section"));
  return out;
}

h3::Result<void> Decoder::read_encoder_stream(ByteSpan data) {
  if (!d_) return unexpected(decompression("no QPACK decoder"));
  const auto n = nghttp3_qpack_decoder_read_encoder(d_, data.data(), data.size());
  if (n < 0)
    return unexpected(h3::Error{QpackFailure::qpack_encoder_stream_error, nghttp3_strerror(static_cast<int>(n))});
  return {};
}

Encoder::Encoder() { nghttp3_qpack_encoder_new(&e_, 0, nghttp3_mem_default()); }
Encoder::~Encoder() {
  if (e_) nghttp3_qpack_encoder_del(e_);
}

h3::Result<Bytes> Encoder::encode(std::int64_t stream_id, const h3::Fields& fields) {
  if (!e_) return unexpected(h3::Error{QpackFailure::general_protocol_error, "no QPACK encoder"});
  std::size_t total = 0;
  // The same count as in decode: ":method" with "GET" makes 7 + 3 + 32 = 42.
  for (const auto& f : fields) total += f.name.size() + f.value.size() + 32;
  if (total > h3::kMaxFieldSection) return unexpected(section_too_large());
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  // The entries point into fields without copying, so fields must stay unchanged until the encoder
  // returns. The casts are there because nghttp3_nv takes non-const pointers.
  for (const auto& f : fields)
    nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                             f.value.size(), NGHTTP3_NV_FLAG_NONE});
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  const auto* mem = nghttp3_mem_default();
  const int rv = nghttp3_qpack_encoder_encode(e_, &pbuf, &rbuf, &ebuf, stream_id, nva.data(), nva.size());
  Bytes out;
  if (rv == 0) {
    // The section's prefix must come before its field lines. ebuf is for dynamic table
    // instructions, and that table has size 0 here.
    out.insert(out.end(), pbuf.pos, pbuf.last);
    out.insert(out.end(), rbuf.pos, rbuf.last);
  }
  // Freed before rv is looked at, so that success and failure both release the buffers; out holds
  // its own copy.
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  if (rv != 0) return unexpected(h3::Error{QpackFailure::general_protocol_error, nghttp3_strerror(rv)});
  // Holds the encoded bytes to the limit that decode puts on its input.
  if (out.size() > h3::kMaxFieldSection) return unexpected(section_too_large());
  return out;
}

h3::Result<void> Encoder::read_decoder_stream(ByteSpan data) {
  if (!e_) return unexpected(h3::Error{QpackFailure::general_protocol_error, "no QPACK encoder"});
  const auto n = nghttp3_qpack_encoder_read_decoder(e_, data.data(), data.size());
  if (n < 0)
    return unexpected(h3::Error{QpackFailure::qpack_decoder_stream_error, nghttp3_strerror(static_cast<int>(n))});
  return {};
}

}  // namespace korvan::qpack
