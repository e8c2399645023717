// The schema validator and its pattern engine, over the tools' own input and output schemas: the
// schemas the server lists for each host and the hand-written task-tool schemas. Any JSON value is
// judged against every schema without a fault, and the judgement does not depend on how the
// value was written.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "credentialstore/memory_backend.h"
#include "credentialstore/store.h"
#include "fuzz_check.h"
#include "mcp/json.h"
#include "mcp/validator.h"
#include "mcpserver/server.h"
#include "mcpserver/task/schemas.h"

namespace {

constexpr std::size_t kMaxInputBytes = 1 << 20;

void AddListedSchemas(credentialstore::Host host, std::vector<mcp::Validator>& out) {
  mcpserver::Config config;
  config.host = host;
  config.server_url = "https://svc.test";
  config.app_origin = "https://svc.test";
  config.credential_store =
      credentialstore::ForLocalProfile(credentialstore::LocalProfile::kDudorazed,
                                       std::make_shared<credentialstore::MemoryBackend>())
          .value();
  std::unique_ptr<mcp::Server> server = mcpserver::New(std::move(config));
  std::istringstream in(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n");
  std::ostringstream written;
  FUZZ_CHECK(server->ServeStreams(base::Context::Background(), in, written).ok());
  std::istringstream lines(written.str());
  for (std::string line; std::getline(lines, line);) {
    auto answer = mcp::ParseJson(line, line.size());
    FUZZ_CHECK(answer.ok());
    const mcp::Json* result = answer->Find("result");
    const mcp::Json* tools = result != nullptr ? result->Find("tools") : nullptr;
    if (tools == nullptr) continue;
    for (const mcp::Json& tool : tools->array()) {
      for (const char* key : {"inputSchema", "outputSchema"}) {
        if (const mcp::Json* schema = tool.Find(key)) out.push_back(mcp::Validator::Compile(*schema).value());
      }
    }
  }
}

const std::vector<mcp::Validator>& Validators() {
  static const std::vector<mcp::Validator> validators = [] {
    std::vector<mcp::Validator> out;
    AddListedSchemas(credentialstore::Host::kDudorazed, out);
    AddListedSchemas(credentialstore::Host::kCodex, out);
    for (const auto& [name, schema] : mcpserver::TaskToolSchemas()) {
      out.push_back(mcp::Validator::Compile(schema.json()).value());
    }
    FUZZ_CHECK(!out.empty());
    return out;
  }();
  return validators;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInputBytes) return 0;
  auto value = mcp::ParseJson(FuzzText(data, size), size);
  if (!value.ok()) return 0;
  // The same value written compactly is the same value to every schema.
  const std::string compact = mcp::WriteJson(*value);
  auto rewritten = mcp::ParseJson(compact, compact.size());
  FUZZ_CHECK(rewritten.ok());
  for (const mcp::Validator& validator : Validators()) {
    FUZZ_CHECK(validator.Validate(*value) == validator.Validate(*rewritten));
    // The tools' schemas describe objects: a value that is not one never passes.
    if (!value->is_object()) FUZZ_CHECK(validator.Validate(*value).has_value());
  }
  return 0;
}
