// SHA-256 and SHA-1 on OpenSSL's EVP interface.
#include <cstdio>
#include <cstdlib>

#include "crypto/hash.h"
#include "crypto/openssl_handles.h"
#include "encoding/hex.h"

namespace crypto {
namespace {

// OpenSSL fails a digest of the built-in algorithms only when it cannot allocate memory, or when
// libcrypto is not on the system at all; there is nothing sensible to carry on with after that.
void CheckDigest(bool ok) {
  if (ok) return;
  std::fputs("fatal: message digest failed\n", stderr);
  std::abort();
}

const openssl::Functions& Loaded() {
  const openssl::Functions* library = openssl::Library();
  CheckDigest(library != nullptr);
  return *library;
}

template <std::size_t N>
std::array<std::uint8_t, N> OneShot(const openssl::Functions& lib, const EVP_MD* md, encoding::ByteView data) {
  std::array<std::uint8_t, N> digest{};
  unsigned int size = 0;
  CheckDigest(lib.digest(data.data(), data.size(), digest.data(), &size, md, nullptr) == 1 && size == N);
  return digest;
}

}  // namespace

Sha256Digest Sha256(encoding::ByteView data) {
  const openssl::Functions& lib = Loaded();
  return OneShot<32>(lib, lib.sha256(), data);
}

std::string Sha256Hex(encoding::ByteView data) { return encoding::HexEncode(Sha256(data)); }

Sha1Digest Sha1(encoding::ByteView data) {
  const openssl::Functions& lib = Loaded();
  return OneShot<20>(lib, lib.sha1(), data);
}

struct Sha256Hasher::State {
  openssl::MdContext ctx;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  const openssl::Functions& lib = Loaded();
  state_->ctx.reset(lib.md_ctx_new());
  CheckDigest(state_->ctx != nullptr && lib.digest_init(state_->ctx.get(), lib.sha256(), nullptr) == 1);
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(encoding::ByteView data) {
  CheckDigest(openssl::Library()->digest_update(state_->ctx.get(), data.data(), data.size()) == 1);
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  const openssl::Functions& lib = *openssl::Library();
  CheckDigest(lib.digest_final(state_->ctx.get(), digest.data(), &size) == 1 && size == 32);
  CheckDigest(lib.digest_init(state_->ctx.get(), lib.sha256(), nullptr) == 1);
  return digest;
}

}  // namespace crypto
