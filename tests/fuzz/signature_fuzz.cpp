// DecodeDerSignature and DecodePublicKeyPem on the same fuzz input.
//
// Checks: an accepted signature has 1 <= r, s < n and its canonical DER encoding, built
// here from r and s, is the input itself (so no second encoding of a signature gets
// through); an accepted key's canonical SubjectPublicKeyInfo, base64-encoded, is exactly
// the body of the PEM once line breaks are dropped, and a PEM built from the point in the
// usual 64-column layout decodes to the same point; an accepted point is on the curve, and the
// fault PublicKeyPemFault names is None exactly when the key decodes. The input is also tried as
// the DER inside a PEM built around it, so changes to the DER structure reach the key decoder
// without the fuzzer having to find them through base64; an accepted one must be the canonical DER.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_der.h"
#include "update/signature_format.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "signature_fuzz: %s\n", what);
  std::abort();
}

constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

void CheckSignature(std::string_view der) {
  const std::optional<EcSignature> signature = DecodeDerSignature(der);
  if (!signature) return;
  for (int half = 0; half < 2; ++half) {
    const uint8_t* scalar = signature->data() + 32 * half;
    static const uint8_t kZero[32] = {};
    if (std::memcmp(scalar, kZero, 32) == 0) Fail("a zero scalar was accepted");
    if (std::memcmp(scalar, kOrder, 32) >= 0)
      Fail("a scalar at or above the group order was accepted");
  }
  if (EncodeDerSignature(*signature) != der) Fail("an accepted signature is not in canonical DER");
}

std::string EncodePublicKey(const EcPoint& point) {
  // SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING 00 04 X Y }
  static const uint8_t kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                    0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                    0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  std::string der(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
  der.append(reinterpret_cast<const char*>(point.data()), point.size());
  return der;
}

std::string Armor(const std::string& base64) {
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

void CheckPublicKey(std::string_view pem) {
  const std::optional<EcPoint> point = DecodePublicKeyPem(pem);
  if (point.has_value() != (PublicKeyPemFault(pem) == PublicKeyFault::None))
    Fail("the fault and the decoder disagree");
  if (!point) return;
  if (!IsOnP256(*point)) Fail("a point off the curve was accepted");
  const std::string_view begin = "-----BEGIN PUBLIC KEY-----";
  const std::string_view end = "-----END PUBLIC KEY-----";
  if (pem.substr(0, begin.size()) != begin) Fail("a key without the BEGIN line was accepted");
  const size_t endAt = pem.find(end);
  if (endAt == std::string_view::npos) Fail("a key without the END line was accepted");
  std::string body;
  for (char c : pem.substr(begin.size(), endAt - begin.size())) {
    if (c != '\r' && c != '\n') body += c;
  }
  const std::string canonical = Base64(EncodePublicKey(*point));
  if (body != canonical) Fail("an accepted key is not the canonical encoding of its point");

  if (DecodePublicKeyPem(Armor(canonical)) != point)
    Fail("the point does not survive a PEM round trip");
}

void CheckPublicKeyDer(std::string_view der) {
  const std::optional<EcPoint> point = DecodePublicKeyPem(Armor(Base64(der)));
  if (point && EncodePublicKey(*point) != der)
    Fail("an accepted key DER is not the canonical encoding of its point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckSignature(input);
  CheckPublicKey(input);
  CheckPublicKeyDer(input);
  return 0;
}
