/*
 * Turns a daemon State into one line of JSON and back. Both directions apply Valid and the
 * kMaxBytes limit, so a state outside the rules is neither written nor accepted, and every failure
 * comes out as kErrInvalid.
 */
#include "daemonstate/daemon_state.h"

#include "jsonio/jsonio.h"

namespace daemonstate {
namespace {

constexpr std::int64_t kMinPort = 1024;
constexpr std::int64_t kMaxPort = 65535;
constexpr std::size_t kUUIDTextLength = 36;

}  // namespace

bool Valid(const State& state) {
  // Both port bounds are included: 1024 and 65535 pass, 1023 and 65536 do not.
  return state.schema_version == kSchema && !state.boot_id.IsNil() && state.port >= kMinPort &&
         state.port <= kMaxPort && state.process_id >= 1 && !state.started_at.IsZero() && state.started_at.utc();
}

base::Result<std::string> Encode(const State& state) {
  if (!Valid(state)) return kErrInvalid;
  jsonio::Writer w(jsonio::Escaping::kHtmlSafe);
  w.BeginObject()
      .Key("schema_version").String(state.schema_version)
      .Key("boot_id").String(state.boot_id.String())
      .Key("port").Int(state.port)
      .Key("process_id").Int(state.process_id)
      .Key("started_at").String(state.started_at.Format())
      .EndObject();
  auto text = std::move(w).Finish();
  // The 1 is the newline added below: text of exactly kMaxBytes would become one byte too long for
  // Decode.
  if (!text.ok() || text->size() + 1 > kMaxBytes) return kErrInvalid;
  return *text + "\n";
}

base::Result<State> Decode(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxBytes) return kErrInvalid;
  jsonio::ReadOptions options;
  options.max_bytes = kMaxBytes;
  options.invalid_utf8 = jsonio::InvalidUtf8::kRefuse;
  auto value = jsonio::Parse(bytes, options);
  if (!value.ok()) return kErrInvalid;
  State state;
  // Clears any initial value of the field, so a document without schema_version cannot pass on the
  // strength of it.
  state.schema_version.clear();
  std::string boot_id, started_at;
  jsonio::ObjectReader reader(*value, jsonio::UndeclaredKeys::kRefuse);
  reader.String("schema_version", state.schema_version)
      .String("boot_id", boot_id)
      .Int64("port", state.port)
      .Int64("process_id", state.process_id)
      .String("started_at", started_at);
  if (!reader.Finish().ok()) return kErrInvalid;
  // A null or absent member leaves its field empty, which Valid refuses.
  if (!boot_id.empty()) {
    auto parsed = uuid::Parse(boot_id);
    // The length admits only the hyphenated form, 32 hex digits and 4 hyphens, whatever other
    // spellings Parse may take.
    if (boot_id.size() != kUUIDTextLength || !parsed.ok()) return kErrInvalid;
    state.boot_id = *parsed;
  }
  if (!started_at.empty()) {
    auto parsed = timestamp::Timestamp::Parse(started_at);
    if (!parsed.ok()) return kErrInvalid;
    state.started_at = *parsed;
  }
  if (!Valid(state)) return kErrInvalid;
  return state;
}

}  // namespace daemonstate
