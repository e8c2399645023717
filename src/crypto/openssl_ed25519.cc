// Ed25519 verification on OpenSSL's EVP interface.
#include <cstdint>
#include <memory>

#include "crypto/ed25519.h"
#include "crypto/openssl_handles.h"

namespace crypto {
namespace {

bool VerifyWithOpenSSL(const openssl::Functions& lib, encoding::ByteView public_key, encoding::ByteView message,
                       encoding::ByteView signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  openssl::Key key(lib.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  openssl::MdContext ctx(lib.md_ctx_new());
  if (key == nullptr || ctx == nullptr) return false;
  // Ed25519 hashes the message itself: no digest is named, and the whole message goes in at once.
  if (lib.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  static constexpr std::uint8_t kNothing = 0;  // a valid pointer for the empty message
  const std::uint8_t* text = message.empty() ? &kNothing : message.data();
  return lib.digest_verify(ctx.get(), signature.data(), signature.size(), text, message.size()) == 1;
}

}  // namespace

bool Ed25519Verify(encoding::ByteView public_key, encoding::ByteView message,
                   encoding::ByteView signature) {
  // Without libcrypto nothing can be verified, so nothing is.
  const openssl::Functions* lib = openssl::Library();
  if (lib == nullptr) return false;
  bool valid = VerifyWithOpenSSL(*lib, public_key, message, signature);
  // A refused signature leaves entries in the thread's OpenSSL error queue; left there they
  // would be read as the cause of the next TLS failure on this thread.
  if (!valid) lib->err_clear_error();
  return valid;
}

}  // namespace crypto
