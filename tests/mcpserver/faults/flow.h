// What the fault table's operations share: an operation as the calls of one attempt (a prepare,
// what a person confirms, the commit), the next actions that send the last commit again or start
// a new attempt, and reads of what the service holds.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/hash.h"
#include "fakeservice/service_impl.h"
#include "fault_table.h"

namespace mcpserver::faults {

using json = nlohmann::json;

// The begin of a pull transaction: begun again after its answer was lost and refused, a pull goes
// on as a new transaction and leaves the first pending on the service until it expires.
inline constexpr char kBeginPull[] = "POST /api/artifacts/*/pulls";

// What the service holds now.
inline fakeservice::State ServiceState(FaultTable& table) { return table.fake().Save()->state; }

// Empty when `revision` holds exactly `files` (path to bytes), else what differs.
inline std::string HoldsFiles(const fakeservice::FakeRevision& revision, const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> held;
  for (const fakeservice::FakeFile& f : revision.files) held[f.path] = f.sha256;
  std::map<std::string, std::string> expected;
  for (const auto& [path, bytes] : files) expected[path] = crypto::Sha256Hex(bytes);
  return held == expected ? "" : "revision " + std::to_string(revision.number) + " holds other files; ";
}

// An operation as attempts: each begins with the same call, goes on through the calls its own
// answers lead to, and ends in a commit; an answer that asks for the commit again sends the last
// one again, one that asks to begin again starts a new attempt (a person confirms it again).
class Flow : public Operation {
 public:
  Call First(FaultTable& t) final {
    last_commit_.reset();
    Reset();
    return Started(t);
  }
  std::optional<Call> Next(FaultTable& t, const Answer& a) final {
    if (std::optional<Call> step = Step(t, a)) {
      if (Changes(step->tool)) last_commit_ = step;
      return step;
    }
    const std::string next = a.next();
    if (last_commit_ && Retries(next)) return last_commit_;
    if (Restarts(next)) return Started(t);
    return std::nullopt;
  }

 protected:
  // Forgets what an earlier run learnt.
  virtual void Reset() {}
  // The first call of an attempt.
  virtual Call Begin(FaultTable& t) = 0;
  // The call `a` leads to within an attempt (a prepare's answer to its commit), or none.
  virtual std::optional<Call> Step(FaultTable& t, const Answer& a) = 0;
  // Whether the next action sends the last commit again, or begins a new attempt.
  virtual bool Retries(const std::string& next) const = 0;
  virtual bool Restarts(const std::string& next) const = 0;
  // Whether the tool is the one that changes something.
  virtual bool Changes(const std::string& tool) const { return tool.starts_with("artifact_commit_"); }

  std::optional<Call> last_commit_;

 private:
  Call Started(FaultTable& t) {
    Call first = Begin(t);
    if (Changes(first.tool)) last_commit_ = first;
    return first;
  }
};

// An operation whose copy is a copy of itself: what a row goes on with from where another left it.
template <class Self, class Base = Flow>
class Copyable : public Base {
 public:
  std::unique_ptr<Operation> Clone() const override { return std::make_unique<Self>(static_cast<const Self&>(*this)); }
};

}  // namespace mcpserver::faults
