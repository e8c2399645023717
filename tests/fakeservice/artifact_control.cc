// Control commands of the artifact families: what a person does on the service's web pages
// (sharing an artifact, answering a lease request) and what a test arms (quotas, broken blob
// downloads, app versions).
#include "fakeservice/artifact_model.h"

namespace fakeservice {
namespace {

using nlohmann::json;

std::string Arg(const json& args, const char* key) { return args.is_object() ? args.value(key, std::string()) : ""; }

json Done(bool ok) { return ok ? json::object() : json{{"error", "unknown artifact or request"}}; }

}  // namespace

json ArtifactCommand(State& s, const std::string& command, const json& args) {
  auto artifact = s.artifacts.artifacts.find(Arg(args, "slug"));
  bool known = artifact != s.artifacts.artifacts.end();
  if (command == "grant_artifact") {
    if (known) artifact->second.members[Arg(args, "user_id")] = Arg(args, "permission");
    return Done(known);
  }
  if (command == "set_artifact_quota") {
    if (known) artifact->second.quota_bytes = args.value("bytes", std::int64_t{0});
    return Done(known);
  }
  return json();
}

json FakeService::ArtifactControl(const std::string& command, const json& args) {
  std::lock_guard lock(impl_->mu);
  for (auto* family : {ArtifactCommand, LeaseCommand, PullCommand, BundleCommand}) {
    json out = family(impl_->state, command, args);
    if (!out.is_null()) return out;
  }
  return json();
}

}  // namespace fakeservice
