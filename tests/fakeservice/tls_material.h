// A throw-away certificate authority and a server certificate signed by it, made with OpenSSL's
// API when a test starts, so no key material lives in the source tree.
#pragma once

#include <string>
#include <vector>

namespace fakeservice {

struct TlsFiles {
  std::string ca_cert;      // PEM of the CA the client trusts
  std::string server_cert;  // PEM of the server certificate
  std::string server_key;   // PEM of its private key
};

// Writes ca.pem, server.pem and server-key.pem into `dir` (created if missing). The server
// certificate names localhost, 127.0.0.1 and `names`. False with a reason on failure.
bool WriteTlsFiles(const std::string& dir, const std::vector<std::string>& names, TlsFiles* files, std::string* error);

}  // namespace fakeservice
