#pragma once
// The sample STUN messages of RFC 5769, for every STUN reader's tests.
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/testing/hex.hpp"

namespace korvan::test::stun_samples {

// 2.1: a Binding Request with USERNAME "evtj:h6vY", MESSAGE-INTEGRITY under
// kPassword and FINGERPRINT.
inline const Bytes kRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36"
    "000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf");
// 2.2 and 2.3: Binding successes mapping 192.0.2.1 and
// 2001:db8:1234:5678:11:2233:4455:6677, port 32853.
inline const Bytes kIpv4Response = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");
inline const Bytes kIpv6Response = hex(
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c");
inline constexpr std::string_view kPassword = "VOkJxbRl1RmTxUk/WvJxBt";
// 2.4: a request with long-term credentials (user "マトリックス", realm
// "example.org", password "TheMatrIX").
inline const Bytes kLongTermRequest = hex(
    "000100602112a44278ad3433c6ad72c029da412e"
    "00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c394653547679363473 41"
    "0014000b6578616d706c652e6f726700"
    "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666");

}  // namespace korvan::test::stun_samples
