/*
 * Checks ECDSA P-256 signatures with OpenSSL's libcrypto, and computes SHA-256. SignedByReleaseKey
 * hashes the signed bytes once and turns the 64-byte r‖s signature into DER once. It then imports
 * and tries each key in order, returning true at the first that verifies. A key that fails to
 * import or to set up verification is skipped, not fatal. Sha256Stream keeps an EVP_MD_CTX behind
 * a private State: the constructor initialises it, Add feeds it, Finish yields the digest.
 * Sha256Of runs those three steps on one buffer.
 */
#include "openssl_crypto.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Stateless deleter, so each unique_ptr below frees its OpenSSL object with that object's own free
// function and stores nothing beyond the pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using SignaturePtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// The key as CNG imports it: the uncompressed point on P-256; nullptr when OpenSSL refuses
// it, as CNG would refuse a point off the curve.
PkeyPtr ImportKey(const EcPoint& key) {
  // 65 bytes: the 0x04 prefix that marks an uncompressed point, then the key's 64 bytes of x and
  // y.
  unsigned char encoded[1 + 64];
  encoded[0] = 0x04;
  std::copy(key.begin(), key.end(), encoded + 1);
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  // "prime256v1" is OpenSSL's name for P-256, and a length of 0 tells the builder to measure the
  // string itself.
  if (!build ||
      !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded,
                                        sizeof encoded)) {
    return nullptr;
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* imported = nullptr;
  // Any failure in building the parameters or the import yields nullptr, so the caller skips this
  // key.
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &imported, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  // A successful fromdata hands the new key to the caller, so it is owned from here on.
  PkeyPtr pkey(imported);
  // fromdata takes the point as given; the public check tests it against the curve.
  PkeyContextPtr check(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return pkey;
}

// r then s back into the DER form OpenSSL verifies.
std::string DerOf(const EcSignature& signature) {
  // Big-endian halves: bytes 0–31 are r and 32–63 are s; leading zero bytes simply give a shorter
  // number.
  BignumPtr r(BN_bin2bn(signature.data(), 32, nullptr));
  BignumPtr s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  SignaturePtr sig(ECDSA_SIG_new());
  // set0 takes ownership of r and s only when it succeeds, so they are released below only after
  // that; on failure r and s still free them.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
  r.release();  // owned by sig now
  s.release();
  unsigned char* der = nullptr;
  // With der starting as nullptr, i2d allocates the output itself, which must then go back through
  // OPENSSL_free.
  const int size = i2d_ECDSA_SIG(sig.get(), &der);
  if (size <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

}  // namespace

bool OpenSslStatementChecker::SignedByReleaseKey(std::string_view signedBytes,
                                                 const EcSignature& signature) const {
  const Sha256Digest digest = Sha256Of(signedBytes);
  const std::string der = DerOf(signature);
  // An empty result means the conversion failed, and no key is tried.
  if (der.empty()) return false;
  for (const EcPoint& key : keys_) {
    PkeyPtr pkey = ImportKey(key);
    if (!pkey) continue;
    PkeyContextPtr context(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1) continue;
    // The signature is checked against the precomputed SHA-256 digest, not the raw bytes. Only a
    // return of 1 counts, so an invalid signature (0) and an error (negative) both move on to the
    // next key.
    if (EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(der.data()),
                        der.size(), digest.data(), digest.size()) == 1) {
      return true;
    }
  }
  return false;
}

struct Sha256Stream::State {
  DigestContextPtr context{EVP_MD_CTX_new()};
};

// Throws if the context cannot be allocated or SHA-256 cannot be initialised, so Add and Finish
// always have a ready context.
Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available from libcrypto");
  }
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Add(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

Sha256Digest Sha256Stream::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  // Also rejects a digest whose reported length differs from Sha256Digest's size.
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &size) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256Stream stream;
  stream.Add(bytes);
  return stream.Finish();
}
