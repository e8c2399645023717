// The fake's TLS listener, where its build has one: the fake on Linux serves HTTPS with a
// throw-away certificate authority over OpenSSL; the fake on Windows, which has no OpenSSL,
// serves plain HTTP only.
#pragma once

#include <memory>
#include <string>

#include "fakeservice/fake_service.h"

namespace httplib {
class Server;
}

namespace fakeservice {

// A server that speaks TLS with a certificate for localhost, 127.0.0.1 and `options.tls_names`,
// signed by a fresh authority whose PEM goes to `ca_path`, all in `options.tls_dir`. Null with a
// reason in `error` when it cannot be made, or when this build of the fake has no TLS.
std::unique_ptr<httplib::Server> NewTlsServer(const Options& options, std::string* ca_path, std::string* error);

// The handshakes completed, and resumed, on a server NewTlsServer made.
void CountHandshakes(httplib::Server& tls_server, ConnectionCounts& counts);

}  // namespace fakeservice
