/*
 * Builds the two tables through which ngtcp2 calls back into the program, one for clients and one
 * for servers. Key handling and TLS steps go to ngtcp2's own crypto helpers, while stream,
 * datagram, connection id and reset events go to the Conn that owns the connection. The handlers
 * run inside ngtcp2 calls such as ngtcp2_conn_read_pkt, and what they return goes straight back to
 * ngtcp2, where a non-zero result makes that call fail.
 */
#include "quic_callbacks.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include "korvan/crypto/primitives.hpp"
#include "quic_conn.hpp"

namespace korvan::quic::detail {

namespace {

// The cast holds because Conn passes its own `this` as the last argument of ngtcp2_conn_client_new
// and ngtcp2_conn_server_new.
Conn* self_of(void* user_data) { return static_cast<Conn*>(user_data); }

// A TLS alert travels in a QUIC close as 0x100 plus its number, so the peer sees 0x10a, from which
// peer_close gets 10 back.
constexpr std::uint8_t kUnexpectedMessageAlert = 10;

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  crypto::random_bytes(std::span<std::uint8_t>(dest, len));
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    // Only a client starts the handshake and can be sent a Retry, so the server table leaves both
    // entries null.
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = [](ngtcp2_conn* c, ngtcp2_crypto_level level, std::uint64_t offset, const std::uint8_t* data,
                           std::size_t len, void* u) {
    // A server lets its TLS session go after the handshake; handshake
    // messages after that are unexpected, as the TLS library would find.
    if (!ngtcp2_conn_get_tls_native_handle(c)) {
      // Set before returning: on this error Conn::fail reads the alert back from the connection to
      // build the close.
      ngtcp2_conn_set_tls_alert(c, kUnexpectedMessageAlert);
      return NGTCP2_ERR_CRYPTO;
    }
    return ngtcp2_crypto_recv_crypto_data_cb(c, level, offset, data, len, u);
  };
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.handshake_completed = [](ngtcp2_conn*, void* u) { return self_of(u)->on_handshake_completed(); };
  // The offset can be ignored, since ngtcp2 hands over stream data in order and without gaps.
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                           std::size_t len, void* u, void*) { return self_of(u)->on_stream_data(flags, id, data, len); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* u,
                                   void*) { return self_of(u)->on_acked(id, offset, len); };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* u) { return self_of(u)->on_stream_open(id); };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* u, void*) {
    // Without the flag the code means nothing; nullopt keeps that apart from a real application
    // code of 0.
    return self_of(u)->on_stream_close(
        id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? std::optional<std::uint64_t>(code) : std::nullopt);
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* u, void*) {
    return self_of(u)->on_stream_reset(id, code);
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* u, void*) {
    return self_of(u)->on_stop_sending(id, code);
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* u) {
    return self_of(u)->on_extend_streams(true);
  };
  cb.extend_max_local_streams_uni = [](ngtcp2_conn*, std::uint64_t, void* u) {
    return self_of(u)->on_extend_streams(false);
  };
  // More credit for a stream that write_streams took off the send list when it was blocked.
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* u, void*) {
    return self_of(u)->on_extend_stream_data(id);
  };
  cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* u) {
    return self_of(u)->on_datagram(data, len);
  };
  cb.lost_datagram = [](ngtcp2_conn*, std::uint64_t, void* u) { return self_of(u)->on_datagram_lost(); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* u) {
    return self_of(u)->on_new_cid(cid, token, len);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    return self_of(u)->on_remove_cid(cid);
  };
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
    return self_of(u)->on_stateless_reset();
  };
  return cb;
}

}  // namespace

const ngtcp2_callbacks& callbacks(bool server) {
  // Each table is built once, on the first call, and lives until the program exits, so connections
  // can share the reference.
  static const ngtcp2_callbacks client = make_callbacks(false);
  static const ngtcp2_callbacks srv = make_callbacks(true);
  return server ? srv : client;
}

}  // namespace korvan::quic::detail
