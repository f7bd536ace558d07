#pragma once
// The one error of the router library: why an HTTP exchange or a SOAP action
// failed. Exchanges with PCP and NAT-PMP end in outcomes instead (udp.hpp).
#include <cstdint>
#include <string>

namespace korvan::nat {

struct Error {
  enum class Kind : std::uint8_t {
    fault,            // a SOAP Fault without a readable errorCode
    fault_with_code,  // a SOAP Fault with errorCode `code`
    transport,        // connecting, sending or receiving failed, or the time ran out
    bad_answer,       // not readable as HTTP, too large, or not the answer the action needs
  };

  Kind kind = Kind::transport;
  std::uint16_t code = 0;   // with fault_with_code
  std::string description;  // the fault's own description, when it gave one

  static Error transport() { return {Kind::transport, 0, {}}; }
  static Error bad_answer() { return {Kind::bad_answer, 0, {}}; }
  bool is_fault() const { return kind == Kind::fault || kind == Kind::fault_with_code; }
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// Why an HTTP exchange failed (transport or bad_answer) and why a SOAP action
// failed are the same error.
using HttpFailure = Error;
using SoapError = Error;

}  // namespace korvan::nat
