// What the in-process tests of the commands share: a configuration that reaches nothing of the
// machine (no environment, browser, standard input, system credential store or network), and the
// outcome of one run.
#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/transport.h"
#include "cli/cli.h"
#include "credentialstore/memory_backend.h"
#include "credentialstore/store.h"

namespace cli::testing {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::shared_ptr<credentialstore::Store> MemoryStore() {
  return credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                          std::make_shared<credentialstore::MemoryBackend>())
      .value();
}

// A store in memory holding a valid installation of this device.
inline std::shared_ptr<credentialstore::Store> LoggedInStore() {
  auto store = MemoryStore();
  const base::Context ctx = base::Context::Background();
  base::Status saved = store->SaveInstallation(ctx, {store->DeviceID(ctx).value(),
                                                     *uuid::Parse("33333333-3333-4333-8333-333333333333"),
                                                     *uuid::Parse("44444444-4444-4444-8444-444444444444"),
                                                     "ic_" + std::string(43, 'A')});
  return saved.ok() ? store : nullptr;
}

// A store of installations alone (no pull-operation secrets) that answers a valid installation of
// this device, or of another one.
class InstallationOnlyStore final : public credentialstore::Store {
 public:
  explicit InstallationOnlyStore(bool this_device) : this_device_(this_device) {}
  base::Status DeleteInstallation(const base::Context&) override { return base::Ok(); }
  base::Result<uuid::UUID> DeviceID(const base::Context&) override { return Device(); }
  base::Result<credentialstore::Installation> LoadInstallation(const base::Context&) override {
    return credentialstore::Installation{this_device_ ? Device() : *uuid::Parse("22222222-2222-4222-8222-222222222222"),
                                         *uuid::Parse("33333333-3333-4333-8333-333333333333"),
                                         *uuid::Parse("44444444-4444-4444-8444-444444444444"),
                                         "ic_" + std::string(43, 'A')};
  }
  base::Status SaveInstallation(const base::Context&, const credentialstore::Installation&) override {
    return base::Ok();
  }

 private:
  static uuid::UUID Device() { return *uuid::Parse("11111111-1111-4111-8111-111111111111"); }
  bool this_device_;
};

// A transport no service ever answers: every exchange fails as one that reached nobody.
class NoServiceTransport final : public apiclient::Transport {
 public:
  base::Result<apiclient::TransportResponse> Do(const base::Context&, const apiclient::TransportRequest&) const override {
    return base::Error(apiclient::kTransportFailed);
  }
  base::Result<apiclient::TransportResponse> Stream(const base::Context&, const apiclient::TransportRequest&,
                                                    apiclient::BodySink&) const override {
    return base::Error(apiclient::kTransportFailed);
  }
};

// A development build's configuration with an empty environment, a store in memory, a browser
// that always opens, an input that is already closed and a network where no service answers.
inline Config TestConfig() {
  static std::istringstream closed_input;
  Config config;
  config.allow_server_override = true;
  config.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  config.http_client = apiclient::HTTPClient{std::make_shared<NoServiceTransport>()};
  config.credential_store = MemoryStore();
  config.open_url = [](const base::Context&, const std::string&) { return base::Ok(); };
  config.stdin_stream = &closed_input;
  return config;
}

inline Outcome RunCommand(const std::vector<std::string>& args, Config config,
                          const base::Context& ctx = base::Context::Background()) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome outcome;
  outcome.code = Run(ctx, args, out, err, std::move(config));
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

struct SourceFile {
  std::string path;
  std::string content;
  std::string mime_type;
};

// Publishes `files` as revision 1 of a new artifact of the client's user, from a workspace of
// its own; answers the artifact's slug, empty (having failed the test) when that did not work.
std::string PublishFirstRevision(const apiclient::Client& client, const std::vector<SourceFile>& files);

}  // namespace cli::testing
