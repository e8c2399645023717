// SHA-256 and SHA-1 on Windows' CNG (BCrypt). The algorithm providers are opened once and kept
// for the life of the process; a hash object is one running digest.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "crypto/hash.h"
#include "encoding/hex.h"

namespace crypto {
namespace {

// CNG fails a digest of its built-in algorithms only when it cannot allocate memory; there is
// nothing sensible to carry on with after that.
void CheckDigest(bool ok) {
  if (ok) return;
  std::fputs("fatal: message digest failed\n", stderr);
  std::abort();
}

bool Succeeded(NTSTATUS status) { return status >= 0; }

BCRYPT_ALG_HANDLE OpenProvider(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  CheckDigest(Succeeded(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0)));
  return handle;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = OpenProvider(BCRYPT_SHA256_ALGORITHM);
  return provider;
}

BCRYPT_ALG_HANDLE Sha1Provider() {
  static const BCRYPT_ALG_HANDLE provider = OpenProvider(BCRYPT_SHA1_ALGORITHM);
  return provider;
}

// BCrypt takes sizes as ULONG: a larger input goes in as several updates.
constexpr std::size_t kMaxPiece = 0x40000000;

BCRYPT_HASH_HANDLE NewHash(BCRYPT_ALG_HANDLE provider) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  CheckDigest(Succeeded(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0)));
  return hash;
}

void HashData(BCRYPT_HASH_HANDLE hash, encoding::ByteView data) {
  for (std::span<const std::uint8_t> rest = data.span(); !rest.empty();) {
    const std::size_t piece = rest.size() < kMaxPiece ? rest.size() : kMaxPiece;
    // BCrypt only reads the input; its parameter is not declared const.
    CheckDigest(Succeeded(::BCryptHashData(hash, const_cast<PUCHAR>(rest.data()), static_cast<ULONG>(piece), 0)));
    rest = rest.subspan(piece);
  }
}

template <std::size_t N>
std::array<std::uint8_t, N> FinishHash(BCRYPT_HASH_HANDLE hash) {
  std::array<std::uint8_t, N> digest{};
  CheckDigest(Succeeded(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(N), 0)));
  ::BCryptDestroyHash(hash);
  return digest;
}

template <std::size_t N>
std::array<std::uint8_t, N> OneShot(BCRYPT_ALG_HANDLE provider, encoding::ByteView data) {
  BCRYPT_HASH_HANDLE hash = NewHash(provider);
  HashData(hash, data);
  return FinishHash<N>(hash);
}

}  // namespace

Sha256Digest Sha256(encoding::ByteView data) { return OneShot<32>(Sha256Provider(), data); }

std::string Sha256Hex(encoding::ByteView data) { return encoding::HexEncode(Sha256(data)); }

Sha1Digest Sha1(encoding::ByteView data) { return OneShot<20>(Sha1Provider(), data); }

struct Sha256Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { state_->hash = NewHash(Sha256Provider()); }

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(encoding::ByteView data) { HashData(state_->hash, data); }

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest digest = FinishHash<32>(std::exchange(state_->hash, nullptr));
  state_->hash = NewHash(Sha256Provider());
  return digest;
}

}  // namespace crypto
