#pragma once
// Strict decoding of the release key and signatures.
//
// Public key: PEM text that starts with the line "-----BEGIN PUBLIC KEY-----" and whose
// "-----END PUBLIC KEY-----" line may be followed only by whitespace. The base64 body between
// them (CR and LF allowed, no other characters, canonical padding with zero pad bits) is a DER
// SubjectPublicKeyInfo:
//   SEQUENCE { SEQUENCE { OID id-ecPublicKey, OID prime256v1 }, BIT STRING (0 unused bits)
//              04 || X(32) || Y(32) }
// with X and Y below the field prime p and the point (X, Y) on P-256 (y^2 = x^3 - 3x + b mod p),
// as CNG demands when it imports the key.
// Signature: DER ECDSA-Sig-Value SEQUENCE { INTEGER r, INTEGER s }, as `openssl dgst -sign`
// writes it.
// Public keys: one or more such PEM blocks, with only whitespace (blank, tab, CR, LF) before,
// between and after them, at most kMaxPublicKeys; every block must decode, or none counts.
// DER rules: definite minimal lengths, minimal non-negative INTEGERs, 1 <= r,s < n (the
// P-256 group order), no trailing bytes anywhere. Any violation rejects the input.
// Base64 line: the standard alphabet, canonical padding with zero pad bits, nothing else (no
// line breaks, no blanks), at least one group.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using EcPoint = std::array<uint8_t, 64>;      // X then Y, big-endian
using EcSignature = std::array<uint8_t, 64>;  // r then s, big-endian, as CNG takes it
using Sha256Digest = std::array<uint8_t, 32>;

std::optional<EcPoint> DecodePublicKeyPem(std::string_view pem);
// Why DecodePublicKeyPem refuses one block, for messages that name the fault.
enum class PublicKeyFault {
  None,            // it decodes
  Armor,           // the BEGIN/END lines, or damaged base64
  NotP256Key,      // DER that is no P-256 SubjectPublicKeyInfo (RSA, P-384, ...)
  PointNotOnCurve  // a P-256 key whose point is not on the curve
};
PublicKeyFault PublicKeyPemFault(std::string_view pem);
// Why DecodePublicKeysPem refuses `pem`, naming the block ("block 2: its point is not on the
// P-256 curve ...", "text after block 1", "9 keys: ..."), for the tools that check a key file;
// empty when it decodes.
std::string PublicKeysPemFault(std::string_view pem);
// True when X, Y < p and (X, Y) satisfies the P-256 curve equation.
bool IsOnP256(const EcPoint& point);
std::optional<std::vector<EcPoint>> DecodePublicKeysPem(std::string_view pem);
std::optional<EcSignature> DecodeDerSignature(std::string_view der);
std::optional<std::string> DecodeBase64Line(std::string_view text);

// Most release keys one build carries: the current one and a standby, with room to spare.
constexpr size_t kMaxPublicKeys = 8;
// The largest release public key file the build takes (cmake/release-keys.cmake, which
// cannot include this, checks the same figure).
constexpr size_t kMaxPublicKeyFileBytes = 16 * 1024;

// Largest signature file accepted; a larger one counts as a failed verification.
constexpr size_t kMaxSignatureBytes = 1024;
