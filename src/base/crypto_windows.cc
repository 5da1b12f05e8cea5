// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#include <gcrypt.h>

#include <cstdlib>
#include <mutex>

#include "base/crypto.h"

namespace base {

namespace {

// BCRYPT_SHA256_ALG_HANDLE, a pseudo-handle that needs no opening (Windows
// 10 and later); mingw-w64 10's headers do not name it.
const BCRYPT_ALG_HANDLE kSha256Alg = reinterpret_cast<BCRYPT_ALG_HANDLE>(0x41);

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE Hash = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // With a pseudo-handle the system keeps the hash object itself.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(kSha256Alg, &state_->Hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();
  }
}

Sha256::~Sha256() { BCryptDestroyHash(state_->Hash); }

void Sha256::Update(std::string_view piece) {
  // BCryptHashData takes a 32-bit length.
  while (!piece.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(piece.size(), 1u << 30));
    BCryptHashData(state_->Hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())), n, 0);
    piece.remove_prefix(n);
  }
}

std::array<uint8_t, Sha256::kSize> Sha256::Digest() {
  std::array<uint8_t, kSize> out{};
  BCryptFinishHash(state_->Hash, out.data(), static_cast<ULONG>(out.size()), 0);
  return out;
}

Status RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(out.size(), 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) {
      return Failf("cannot read random bytes: BCryptGenRandom status {:#x}",
                   static_cast<unsigned long>(st));
    }
    out = out.subspan(n);
  }
  return Ok();
}

namespace {

// libgcrypt wants its version check before any other call.
void InitGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

struct SexpDeleter {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;

}  // namespace

Result<bool> VerifyEd25519(std::string_view public_key, std::string_view message,
                           std::string_view signature) {
  if (public_key.size() != 32)
    return Failf("an Ed25519 key has 32 bytes, not {}", public_key.size());
  InitGcrypt();
  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) != 0) {
    return Failf("unusable Ed25519 key");
  }
  Sexp key(raw);
  if (signature.size() != 64) return false;
  raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0) {
    return false;
  }
  Sexp sig(raw);
  raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return Failf("cannot set up an Ed25519 check");
  }
  Sexp data(raw);
  // Any failure, a bad signature or a key that is no point on the curve,
  // means the message is not signed by that key.
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace base
