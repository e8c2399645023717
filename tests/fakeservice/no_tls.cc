// The fake without TLS, for the build that has no TLS library of its own to serve with.
#include "fakeservice/tls_server.h"

#include <httplib.h>

namespace fakeservice {

bool ServesTls() { return false; }

std::unique_ptr<httplib::Server> NewTlsServer(const Options&, std::string*, std::string* error) {
  if (error != nullptr) *error = "this build of the fake service serves plain HTTP only";
  return nullptr;
}

void CountHandshakes(httplib::Server&, ConnectionCounts&) {}

}  // namespace fakeservice
