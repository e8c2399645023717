// The standalone fake service as end-to-end tests of the real binaries use it: started as a
// process with TLS, reached through a canonical origin, steered over its control routes, and
// stopped by closing its standard input.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "apiclient/client.h"
#include "fixture.h"
#include "platform/process.h"
#include "support/status.h"
#include "support/temp_dir.h"

namespace apiclient {
namespace {

#ifdef MORVANE_TEST_HOOKS
// Reads the child's announcement: "port N", "origin URL", "ca PATH".
std::map<std::string, std::string> ReadAnnouncement(platform::File& out) {
  std::map<std::string, std::string> fields;
  std::string text;
  char buffer[256];
  while (fields.size() < 3) {
    auto n = out.Read(buffer);
    if (!n.ok() || *n == 0) break;
    text.append(buffer, *n);
    fields.clear();
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    std::string key, value;
    while (lines >> key >> value) fields[key] = value;
  }
  return fields;
}

TEST(FakeServiceProgram, ServesOverTlsUntilStdinCloses) {
  SKIP_WITHOUT_FAKE_TLS();
  support::TempDir scratch;
  const std::string& dir = scratch.path();
  platform::SpawnOptions options;
  options.program = FAKESERVICE_PROGRAM;
  options.argv = {options.program, "--tls", dir, "--name", "svc.test", "--public-origin", "https://svc.test"};
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  auto child = platform::Spawn(options);
  ASSERT_OK(child);
  auto fields = ReadAnnouncement(child->stdout_pipe());
  ASSERT_EQ(fields.size(), 3u);

  {
    // Its kept connections close with the transport, before the program is asked to stop.
    auto transport = TestTransport({fields["ca"], {{"svc.test", 443, "127.0.0.1", std::stoi(fields["port"])}}});
    auto client = Client::New("https://svc.test", {transport, std::chrono::seconds(10)}).value();
    base::Context ctx = base::Context::Background();
    ASSERT_TRUE(client.Health(ctx).ok());

    TransportRequest control;
    control.method = "POST";
    control.url = "https://svc.test/__control/fault";
    control.headers = {{"Content-Type", "application/json"}};
    control.body = R"({"method":"GET","path":"/healthz","kind":"status","status":503,"code":"down"})";
    auto armed = transport->Do(ctx, control);
    ASSERT_TRUE(armed.ok());
    EXPECT_EQ(armed->status, 200);
    auto health = client.Health(ctx);
    ASSERT_FALSE(health.ok());
    EXPECT_EQ(health.error().message(), "health endpoint returned HTTP 503");
  }

  ASSERT_TRUE(child->stdin_pipe().Close().ok());
  auto status = child->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
}
#endif

}  // namespace
}  // namespace apiclient
