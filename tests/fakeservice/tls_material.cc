// Writes the throw-away certificate authority, server certificate and key of the fake's TLS mode.
#include "fakeservice/tls_material.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/fs.h"

namespace fakeservice {
namespace {

// The deleters let an early return in NewCert, WritePem or WriteTlsFiles free whatever was made by
// then; unique_ptr skips them when the pointer is null.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  // Freeing a file BIO also closes its file, so WritePem needs no close of its own.
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// A failed generation gives an empty Pkey, which WriteTlsFiles tests for before using either key.
Pkey NewKey() { return Pkey(EVP_EC_gen("P-256")); }

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context starts uninitialised on the stack: this call sets its configuration database to
  // none, the next one its certificates. "hash" is computed from the public key of `cert`, so
  // NewCert must have set that key already.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy at the end of the list (-1), so `ext` is still ours to free whether
  // or not it succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The result is unfinished: the caller still has to set the issuer, add the extensions and sign,
// in that order.
Cert NewCert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid for a clock that runs slightly
  // behind; it ends seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) return false;
  // A non-null `cert` decides what is written and `key` is then ignored. The key goes out
  // unencrypted, since no cipher is given.
  if (cert != nullptr) return PEM_write_bio_X509(bio.get(), cert) == 1;
  return PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

bool WriteTlsFiles(const std::string& dir, const std::vector<std::string>& names, TlsFiles* files, std::string* error) {
  auto fail = [&](const char* why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (!platform::MkdirAll(dir, 0700).ok()) return fail("cannot create the TLS directory");

  Pkey ca_key = NewKey();
  Pkey server_key = NewKey();
  if (!ca_key || !server_key) return fail("cannot generate keys");

  Cert ca = NewCert(ca_key.get(), "fakeservice test CA", 1);
  // The authority is its own issuer. Signing comes last because the signature covers the names and
  // extensions; X509_sign returns the signature's length, or 0 on failure.
  if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
      !AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return fail("cannot make the CA certificate");
  }

  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const auto& n : names) san += ",DNS:" + n;
  Cert server = NewCert(server_key.get(), "localhost", 2);
  if (!server || X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1 ||
      !AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server.get(), ca.get(), NID_subject_alt_name, san) ||
      X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
    return fail("cannot make the server certificate");
  }

  // `*files` is set once all three files are written, so a failure leaves the caller's struct as
  // it was. The authority's key is not written and goes away on return.
  TlsFiles out{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (!WritePem(out.ca_cert, ca.get(), nullptr) || !WritePem(out.server_cert, server.get(), nullptr) ||
      !WritePem(out.server_key, nullptr, server_key.get())) {
    return fail("cannot write the TLS files");
  }
  *files = out;
  return true;
}

}  // namespace fakeservice
