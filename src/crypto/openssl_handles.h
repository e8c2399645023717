// Owning handles for the OpenSSL objects the openssl_* files create, so each is freed once on
// every path; each is made through Library(), so it is loaded. Only the OpenSSL back end
// includes this.
#pragma once

#include <memory>

#include "crypto/openssl_library.h"

namespace crypto::openssl {

struct MdContextFree {
  void operator()(EVP_MD_CTX* ctx) const { Library()->md_ctx_free(ctx); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { Library()->pkey_free(key); }
};

using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

}  // namespace crypto::openssl
