// Owning handles for the OpenSSL objects the openssl_* files create, so each is freed once on
// every path. Only the OpenSSL back end includes this.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace crypto::openssl {

struct MdContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

}  // namespace crypto::openssl
