// Ed25519 verification with libgcrypt, linked statically into the Windows build (CNG has no
// Ed25519). The key, the message and the signature go in as libgcrypt's S-expressions, the
// message whole: Ed25519 hashes it itself with SHA-512.
#include <gcrypt.h>

#include <cstdint>

#include "crypto/ed25519.h"

namespace crypto {
namespace {

// libgcrypt is initialised once, before its first use, without secure memory (a public key and
// a signature hold no secret).
bool Initialised() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

class Sexp {
 public:
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(sexp_); }
  gcry_sexp_t* out() { return &sexp_; }
  gcry_sexp_t get() const { return sexp_; }

 private:
  gcry_sexp_t sexp_ = nullptr;
};

}  // namespace

bool Ed25519Verify(encoding::ByteView public_key, encoding::ByteView message, encoding::ByteView signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  if (!Initialised()) return false;
  static constexpr std::uint8_t kNothing = 0;  // a valid pointer for the empty message
  const std::uint8_t* text = message.empty() ? &kNothing : message.data();
  const int half = static_cast<int>(kEd25519SignatureSize / 2);
  Sexp key;
  Sexp data;
  Sexp sig;
  if (gcry_sexp_build(key.out(), nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) != 0 ||
      gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), text) != 0 ||
      gcry_sexp_build(sig.out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", half, signature.data(), half,
                      signature.data() + half) != 0) {
    return false;
  }
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace crypto
