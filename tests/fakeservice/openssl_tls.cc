// The fake's TLS over OpenSSL: cpp-httplib's TLS server with the generated certificates.
#include <httplib.h>

#include "fakeservice/tls_material.h"
#include "fakeservice/tls_server.h"

namespace fakeservice {

bool ServesTls() { return true; }

std::unique_ptr<httplib::Server> NewTlsServer(const Options& options, std::string* ca_path, std::string* error) {
  TlsFiles files;
  if (!WriteTlsFiles(options.tls_dir, options.tls_names, &files, error)) return nullptr;
  *ca_path = files.ca_cert;
  return std::make_unique<httplib::SSLServer>(files.server_cert.c_str(), files.server_key.c_str());
}

void CountHandshakes(httplib::Server& tls_server, ConnectionCounts& counts) {
  if (SSL_CTX* tls = static_cast<httplib::SSLServer&>(tls_server).ssl_context()) {
    counts.tls_handshakes = SSL_CTX_sess_accept_good(tls);
    counts.tls_resumed = SSL_CTX_sess_hits(tls);
  }
}

}  // namespace fakeservice
