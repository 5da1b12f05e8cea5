/*
 * OpenSSL backend for the crypto layer: Sha256 keeps an EVP digest context in its State,
 * RandomBytes draws from RAND_bytes, and VerifyEd25519 loads a raw public key and checks in one
 * shot with EVP_DigestVerify. The constructor aborts when setup fails, so Update and Digest assume
 * a live context. Each failure after an OpenSSL call clears the thread's error queue, so stale
 * entries do not reach later calls.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/crypto.h"

namespace base {

struct Sha256::State {
  EVP_MD_CTX* Ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->Ctx = EVP_MD_CTX_new();
  // Only an allocation failure makes these fail; the process is then done
  // for anyway.
  if (state_->Ctx == nullptr || EVP_DigestInit_ex(state_->Ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->Ctx); }

void Sha256::Update(std::string_view piece) {
  EVP_DigestUpdate(state_->Ctx, piece.data(), piece.size());
}

// EVP_DigestFinal_ex finalizes the context, which is why Digest is called only once; the length it
// reports is not read, since SHA-256 gives kSize bytes.
std::array<uint8_t, Sha256::kSize> Sha256::Digest() {
  std::array<uint8_t, kSize> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->Ctx, out.data(), &len);
  return out;
}

Status RandomBytes(std::span<uint8_t> out) {
  // An empty span succeeds without calling OpenSSL.
  if (out.empty()) return Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    ERR_clear_error();
    return Failf("cannot read random bytes");
  }
  return Ok();
}

Result<bool> VerifyEd25519(std::string_view public_key, std::string_view message,
                           std::string_view signature) {
  // The size is checked before OpenSSL sees the key, so a 31-byte key is an error, not false.
  if (public_key.size() != 32)
    return Failf("an Ed25519 key has 32 bytes, not {}", public_key.size());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return Failf("unusable Ed25519 key");
  }
  // The key is checked before the signature length, so a bad key fails whatever the signature's
  // size, while a 63- or 65-byte signature under a good key gives false rather than an error.
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return Failf("cannot set up an Ed25519 check");
  }
  // Ed25519 is one-shot: the whole message at once, no pre-hashing.
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A failed check leaves entries in the queue; any result other than 1, mismatch or internal
  // error, is reported as false.
  ERR_clear_error();
  return ok == 1;
}

}  // namespace base
