/*
 * Declares the C functions through which a page drives sessions: websession_new gives a handle,
 * the calls work on it, and websession_free ends it. Bytes and texts are not returned directly but
 * left in a buffer, to be read with websession_out and websession_out_len before another call
 * replaces them. A null handle selects the module's own buffer there, which serves the functions
 * without a session and a failed websession_new.
 */
#pragma once
// The module's exports: "websession_" and the operation's name.
#include <cstddef>
#include <cstdint>

struct websession;

extern "C" {
const std::uint8_t* websession_out(const websession* s);
// The length is in bytes for samples too: 960 floats give 3840.
std::size_t websession_out_len(const websession* s);
websession* websession_new(const std::uint8_t* secret, std::size_t secret_len, const std::uint8_t* key,
                           std::size_t key_len, const char* name, std::size_t name_len, const char* password,
                           std::size_t password_len, int has_password, const char* invite, std::size_t invite_len,
                           int has_invite, double join_channel);
void websession_free(websession* s);
int websession_command(websession* s, const char* json, std::size_t len);
int websession_set_audio(websession* s, const char* json, std::size_t len);
int websession_tick(websession* s, double now_ms);
int websession_ping(websession* s);
int websession_receive(websession* s, const std::uint8_t* p, std::size_t n);
int websession_transmit(websession* s);
int websession_take_events(websession* s);
int websession_receive_blob(websession* s, const std::uint8_t* p, std::size_t n);
// A negative peer means none, since 0 is a valid number.
int websession_send_image(websession* s, const char* b64, std::size_t b64_len, const std::uint8_t* random,
                          std::size_t random_len, double peer);
int websession_mic(websession* s, const float* samples, std::size_t n);
int websession_voice_packet(websession* s, const std::uint8_t* p, std::size_t n);
int websession_take_datagram(websession* s);
int websession_receive_datagram(websession* s, const std::uint8_t* p, std::size_t n);
int websession_end_talk(websession* s, std::uint32_t sender);
int websession_push_pcm(websession* s, std::uint32_t sender, std::uint32_t sequence, const float* samples,
                        std::size_t n, int whispered, double arrived_ms);
int websession_playout(websession* s);
// This and the next two answer 1 for yes, 0 for no and -1 for a refused call, so compare with 1
// and do not just test for non-zero.
int websession_ended(websession* s);
int websession_replaced(websession* s);
int websession_kicked(websession* s);
int websession_fingerprint(websession* s);
int websession_export_identity(const std::uint8_t* secret, std::size_t n, const char* password, std::size_t pn,
                               const std::uint8_t* salt, std::size_t sn);
int websession_import_identity(const std::uint8_t* file, std::size_t n, const char* password, std::size_t pn);
int websession_identity_fingerprint(const std::uint8_t* secret, std::size_t n);
int websession_fingerprint_of(const std::uint8_t* key, std::size_t n);
int websession_short_fingerprint_of(const std::uint8_t* key, std::size_t n);
// Answers 1 or 0 and has no error value.
int websession_verify_web_cert(const std::uint8_t* key, std::size_t kn, const std::uint8_t* hash, std::size_t hn,
                               double not_after, const std::uint8_t* sig, std::size_t sn, double now);
int websession_qr(const char* text, std::size_t n);
}
