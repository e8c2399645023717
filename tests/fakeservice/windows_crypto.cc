// The fake's cryptography on Windows: SHA-256 and randomness from CNG (BCrypt), Ed25519 signing
// from the static libgcrypt, since CNG has no Ed25519.
#include <windows.h>
#include <bcrypt.h>
#include <gcrypt.h>

#include <stdexcept>

#include "fakeservice/fake_crypto.h"

namespace fakeservice {
namespace {

// An NTSTATUS has its top bit set for warnings and errors, which makes those negative; success and
// informational codes are zero or more.
bool Succeeded(NTSTATUS status) { return status >= 0; }

// Owns one S-expression. Releasing null does nothing, so an object that was never filled is fine
// to destroy. out() hands over the raw slot without releasing what it holds, so fill an object
// once. Copying is deleted because two owners would release the same expression twice.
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

// The bytes of one token of `sexp` ("r" or "s" of a signature).
std::string Part(gcry_sexp_t sexp, const char* name) {
  // The token is a new expression that must be released here. Element 0 is its name and element 1
  // its value; `data` points into the token, so the bytes are copied out before the release.
  gcry_sexp_t token = gcry_sexp_find_token(sexp, name, 0);
  if (token == nullptr) throw std::runtime_error("Ed25519 signature without its parts");
  std::size_t length = 0;
  const char* data = gcry_sexp_nth_data(token, 1, &length);
  std::string bytes = data != nullptr ? std::string(data, length) : std::string();
  gcry_sexp_release(token);
  return bytes;
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string digest(32, '\0');
  // The chain stops at the first failure and leaves later handles null, which the cleanup below
  // tests for. The error is thrown after that cleanup, and the hash is destroyed before its
  // provider.
  const bool ok = Succeeded(BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
                  Succeeded(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0)) &&
                  Succeeded(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                           static_cast<ULONG>(bytes.size()), 0)) &&
                  Succeeded(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0));
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (provider != nullptr) BCryptCloseAlgorithmProvider(provider, 0);
  if (!ok) throw std::runtime_error("SHA-256 failed");
  return digest;
}

std::string RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  // A null algorithm handle is accepted here because the flag asks for the system's preferred
  // generator.
  if (!Succeeded(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::runtime_error("no randomness");
  }
  return bytes;
}

std::string Ed25519Sign(std::string_view seed, std::string_view message) {
  // Runs once, on the first call, even with several threads. libgcrypt wants its version check
  // before other use and the "finished" call last; a failed check is remembered, so later calls
  // throw too.
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  if (!ready || seed.size() != 32) throw std::runtime_error("bad Ed25519 seed");
  static constexpr char kNothing = 0;  // a valid pointer for the empty message
  Sexp key;
  Sexp data;
  Sexp signature;
  // Each %b takes two variadic arguments, a length that must be an int and then a pointer, hence
  // the casts. The message goes in whole, because EdDSA does its own SHA-512 hashing.
  if (gcry_sexp_build(key.out(), nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(seed.size()), seed.data()) != 0 ||
      gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.empty() ? &kNothing : message.data()) != 0 ||
      gcry_pk_sign(signature.out(), data.get(), key.get()) != 0) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  std::string r = Part(signature.get(), "r");
  std::string s = Part(signature.get(), "s");
  // The signature is the 32 bytes of r followed by the 32 of s, so a part of another length would
  // shift the boundary.
  if (r.size() != 32 || s.size() != 32) throw std::runtime_error("Ed25519 signature of the wrong size");
  return r + s;
}

}  // namespace fakeservice
