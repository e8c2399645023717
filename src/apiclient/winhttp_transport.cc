// The transport on Windows: WinHTTP, with the system's TLS and proxy settings. Not written yet:
// every exchange fails as a transport failure, so the client reports its own request-failed
// error as it does for a service it cannot reach.
#include "apiclient/transport.h"

namespace apiclient {
namespace {

class WinHttpTransport final : public Transport {
 public:
  base::Result<TransportResponse> Do(const base::Context&, const TransportRequest&) const override {
    return NotWritten();
  }
  base::Result<TransportResponse> Stream(const base::Context&, const TransportRequest&, BodySink&) const override {
    return NotWritten();
  }

 private:
  static base::Error NotWritten() {
    return base::Error::Tagged(kTransportFailed, std::string(kTransportFailed.text) + ": WinHTTP not supported yet");
  }
};

}  // namespace

void PrepareDefaultTransport() {}

std::shared_ptr<const Transport> DefaultTransport() {
  static const std::shared_ptr<const Transport> transport = std::make_shared<WinHttpTransport>();
  return transport;
}

#ifdef MORVANE_TEST_HOOKS
std::shared_ptr<const Transport> TestTransport(TestTransportConfig) { return DefaultTransport(); }
#endif

}  // namespace apiclient
