/*
 * Resolves the libcrypto functions the crypto code calls, all or nothing: a caller gets either a
 * table with every pointer set or no table. Library keeps the outcome of the first attempt in a
 * static, and later callers share it.
 */
#include "crypto/openssl_library.h"

#include "base/result.h"
#include "platform/shared_library.h"

namespace crypto::openssl {
namespace {

base::Result<Functions> LoadFunctions() {
  ASSIGN_OR_RETURN(platform::SharedLibrary library, platform::SharedLibrary::Load(MORVANE_LIBCRYPTO_PATH));
  Functions f;
  // The list is built in full before the loop starts, so all lookups run even if an early one
  // fails; the first failure in list order is returned.
  for (base::Status resolved : {library.Resolve("EVP_sha1", f.sha1),
                                library.Resolve("EVP_sha256", f.sha256),
                                library.Resolve("EVP_Digest", f.digest),
                                library.Resolve("EVP_MD_CTX_new", f.md_ctx_new),
                                library.Resolve("EVP_MD_CTX_free", f.md_ctx_free),
                                library.Resolve("EVP_DigestInit_ex", f.digest_init),
                                library.Resolve("EVP_DigestUpdate", f.digest_update),
                                library.Resolve("EVP_DigestFinal_ex", f.digest_final),
                                library.Resolve("EVP_PKEY_new_raw_public_key", f.pkey_new_raw_public_key),
                                library.Resolve("EVP_PKEY_free", f.pkey_free),
                                library.Resolve("EVP_DigestVerifyInit", f.digest_verify_init),
                                library.Resolve("EVP_DigestVerify", f.digest_verify),
                                library.Resolve("RAND_bytes", f.rand_bytes),
                                library.Resolve("ERR_clear_error", f.err_clear_error)}) {
    RETURN_IF_ERROR(resolved);
  }
  return f;
}

}  // namespace

const Functions* Library() {
  // A failed load is kept too and not retried. Initialization of a local static is thread-safe, so
  // concurrent first callers wait for one load.
  static const base::Result<Functions> loaded = LoadFunctions();
  return loaded.ok() ? &*loaded : nullptr;
}

}  // namespace crypto::openssl
