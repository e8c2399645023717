// The functions of OpenSSL's libcrypto the openssl_* files call. libcrypto is loaded when the
// first of them needs it rather than at every start of the program (mapping and relocating it
// costs about as much as starting the program does). Only the OpenSSL back end includes this.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace crypto::openssl {

struct Functions {
  decltype(&::EVP_sha1) sha1 = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_DigestVerifyInit) digest_verify_init = nullptr;
  decltype(&::EVP_DigestVerify) digest_verify = nullptr;
  decltype(&::RAND_bytes) rand_bytes = nullptr;
  decltype(&::ERR_clear_error) err_clear_error = nullptr;
};

// libcrypto, loaded by the first caller; nullptr, for every caller, when it cannot be loaded.
const Functions* Library();

}  // namespace crypto::openssl
