// The few computations of the fake that need a cryptographic library: SHA-256, random bytes and
// Ed25519 signing. One file per system gives them (OpenSSL on Linux, CNG and libgcrypt on
// Windows), always straight from the library: the fake computes with its own code, never with
// the program's crypto component, so that it checks the program rather than agreeing with it.
#pragma once

#include <string>
#include <string_view>

namespace fakeservice {

// The 32-byte SHA-256 digest of `bytes`.
std::string Sha256(std::string_view bytes);
// `count` bytes from the system's secure random source.
std::string RandomBytes(std::size_t count);
// The 64-byte Ed25519 signature of `message` under the private key of the 32-byte `seed`;
// throws std::runtime_error when the library refuses.
std::string Ed25519Sign(std::string_view seed, std::string_view message);

}  // namespace fakeservice
