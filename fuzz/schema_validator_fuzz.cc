// The schema validator and its pattern engine, over the tools' own input and output schemas: the
// schemas the server lists for each host (the hand-written task-tool schemas among them, published
// unchanged). Any JSON value is judged against every schema without a fault, and the judgement does
// not depend on how the value was written.
//
// The fuzz build compiles the readers, not the server (it would be a third of that build): there
// the listings are what the built program answered, one file per host in the folder that
// $SCHEMA_VALIDATOR_LISTINGS names (fuzz/run writes them). Every other build links the server and
// asks it here.
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "mcp/json.h"
#include "mcp/validator.h"

#ifdef SCHEMA_VALIDATOR_READS_LISTINGS
#include <optional>

#include "platform/env.h"
#include "platform/file.h"
#else
#include <memory>

#include "credentialstore/memory_backend.h"
#include "credentialstore/store.h"
#include "mcpserver/server.h"
#endif

namespace {

constexpr std::size_t kMaxInputBytes = 1 << 20;

constexpr std::string_view kHosts[] = {"dudorazed", "codex"};

// The lines the server writes for one host in answer to initialize and tools/list.
#ifdef SCHEMA_VALIDATOR_READS_LISTINGS
std::string Listing(std::string_view host) {
  const std::optional<std::string> folder = platform::Getenv("SCHEMA_VALIDATOR_LISTINGS");
  if (!folder) std::fprintf(stderr, "SCHEMA_VALIDATOR_LISTINGS names no folder of listings (see fuzz/run)\n");
  FUZZ_CHECK(folder.has_value());
  auto lines = platform::ReadFileNoFollow(*folder + "/" + std::string(host) + ".jsonl", std::uint64_t{16} << 20);
  FUZZ_CHECK(lines.ok());
  return *std::move(lines);
}
#else
std::string Listing(std::string_view host) {
  mcpserver::Config config;
  config.host = host == "codex" ? credentialstore::Host::kCodex : credentialstore::Host::kDudorazed;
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
  return written.str();
}
#endif

void AddListedSchemas(const std::string& listing, std::vector<mcp::Validator>& out) {
  std::istringstream lines(listing);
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
    for (std::string_view host : kHosts) {
      const std::size_t before = out.size();
      AddListedSchemas(Listing(host), out);
      FUZZ_CHECK(out.size() > before);
    }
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
