// The values that this client shares with the relay service: the relay's host name (sent in
// the upgrade request's "Host" header, as SNI, and checked against the relay's certificate),
// and the framing and key-derivation constants of the authentication token. The relay holds
// the same values, since it decrypts the token to learn the target; change them only
// together with the relay. They obfuscate the target, nothing more: the seed travels inside
// the token and the initialisation vector is fixed.
#pragma once

#include <cstdint>

namespace velmtunnel {

inline constexpr char kRelayHostName[] = "relay.vellamor.net";

inline constexpr uint16_t kTokenMarker = 0x5654;  // "VT"
inline constexpr uint16_t kTokenVersion = 0x0001;

// Key derivation (24 bytes of three-key triple DES) from the token's 4-byte seed:
//   key[0..20)  = SHA-1(kKeyConstantSha1 || seed)
//   key[20..24) = the first 4 bytes of MD5(seed || kKeyConstantMd5)
// The constants are used without their terminating NUL.
inline constexpr char kKeyConstantSha1[] = "Vellamor-Tunnel-Key-A";
inline constexpr char kKeyConstantMd5[] = "Vellamor-Tunnel-Key-B";

inline constexpr unsigned char kTokenIV[8] = {0x56, 0x54, 0x31, 0x30, 0xA5, 0x5A, 0xC3, 0x3C};

}  // namespace velmtunnel
