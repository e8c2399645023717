// The file forms of state.json and baseline.json and the rules of the state record.
#include <array>

#include "localsync/errors.h"
#include "localsync/journal_validators.h"
#include "localsync/record_json.h"
#include "localsync/state.h"

namespace localsync {
namespace {

namespace rj = recordjson;

// One table drives both encoding and decoding, so a change here alters what is written and what is
// accepted. The count in the array type has to grow along with the list.
const std::array<rj::Field<State>, 7>& StateFields() {
  static const std::array<rj::Field<State>, 7> fields{
      rj::TextField<&State::schema_version>("schema_version"),
      rj::TextField<&State::server_origin>("server_origin"),
      rj::TextField<&State::artifact_slug>("artifact_slug"),
      rj::UUIDField<&State::workspace_id>("workspace_id"),
      rj::UUIDField<&State::device_id>("device_id"),
      rj::IntField<&State::baseline_revision>("baseline_revision"),
      rj::TextField<&State::manifest_hash>("manifest_hash"),
  };
  return fields;
}

const std::array<rj::Field<content::File>, 4>& FileFields() {
  static const std::array<rj::Field<content::File>, 4> fields{
      rj::TextField<&content::File::path>("path"),
      rj::TextField<&content::File::sha256>("sha256"),
      rj::IntField<&content::File::size>("size"),
      rj::TextField<&content::File::mime_type>("mime_type"),
  };
  return fields;
}

// Starting from an empty array makes an empty list come out as `[]` and not as null, which the
// reader treats differently.
jsonio::Value FilesValue(const std::vector<content::File>& files) {
  jsonio::Value array = jsonio::Value::EmptyArray();
  for (const content::File& file : files) array.Append(jsonio::WriteRecord<content::File>(file, FileFields()));
  return array;
}

base::Status ReadFiles(const jsonio::Value& v, std::vector<content::File>& out) {
  if (!v.is_array()) return jsonio::kWrongType;
  // Entries are gathered aside and moved to `out` at the end, so one bad entry leaves `out` as it
  // was.
  std::vector<content::File> files;
  for (const jsonio::Value& item : v.array()) {
    if (!item.is_object()) return jsonio::kWrongType;
    content::File file;
    RETURN_IF_ERROR(rj::DecodeInto<content::File>(item, file, FileFields(), kErrStateInvalid));
    files.push_back(std::move(file));
  }
  out = std::move(files);
  return base::Ok();
}

const std::array<rj::Field<Baseline>, 4>& BaselineFields() {
  static const std::array<rj::Field<Baseline>, 4> fields{
      rj::TextField<&Baseline::schema_version>("schema_version"),
      rj::IntField<&Baseline::revision>("revision"),
      rj::TextField<&Baseline::manifest_hash>("manifest_hash"),
      rj::Field<Baseline>{"files", [](const Baseline& b) { return FilesValue(b.files); },
                          [](Baseline& b, const jsonio::Value& v) -> base::Status {
                            // Null is caught before ReadFiles, which would answer kWrongType for
                            // it. `[]` gives `files_present` true with no files; null gives false,
                            // and it is left to the caller to judge.
                            b.files_present = !v.is_null();
                            if (v.is_null()) return base::Ok();
                            return ReadFiles(v, b.files);
                          }},
  };
  return fields;
}

// The nil UUID is what a new State starts with, so it is refused separately to keep a record that
// was never filled in from passing.
bool ValidStateUUID(std::string_view text) { return ValidUUIDText(text) && !IsNilUUID(text); }

}  // namespace

// EncodeState and DecodeState do not call this themselves. A caller that relies on the values, and
// not just on their types, has to ask.
bool ValidState(const State& s) {
  return s.schema_version == kStateSchema && ValidStateUUID(s.workspace_id) && ValidStateUUID(s.device_id) &&
         s.baseline_revision > 0 && ValidHash(s.manifest_hash) && CanonicalOrigin(s.server_origin) &&
         ValidPublicID(s.artifact_slug, "a_");
}

base::Result<std::string> EncodeState(const State& state) {
  ASSIGN_OR_RETURN(std::string out, rj::Encode<State>(state, StateFields(), kErrStateInvalid));
  // This is the same limit DecodeState reads with, so a record that could not be read back is not
  // produced.
  if (out.size() > kMaxStateBytes) return kErrStateInvalid;
  return out;
}

base::Result<State> DecodeState(std::string_view data) {
  ASSIGN_OR_RETURN(jsonio::Value object, rj::ParseObject(data, kMaxStateBytes, kErrStateInvalid));
  State state;
  // A new State already carries the current schema name. It is cleared so that the default cannot
  // stand in for a value the file does not give.
  state.schema_version.clear();
  RETURN_IF_ERROR(rj::DecodeInto<State>(object, state, StateFields(), kErrStateInvalid));
  return state;
}

base::Result<std::string> EncodeBaseline(const Baseline& baseline) {
  // FilesValue would write the missing list as `[]`, turning "no list" into "a list with no
  // files".
  if (!baseline.files_present) return kErrStateInvalid;
  ASSIGN_OR_RETURN(std::string out, rj::Encode<Baseline>(baseline, BaselineFields(), kErrStateInvalid));
  if (out.size() > kMaxBaselineBytes) return kErrStateInvalid;
  return out;
}

base::Result<Baseline> DecodeBaseline(std::string_view data) {
  ASSIGN_OR_RETURN(jsonio::Value object, rj::ParseObject(data, kMaxBaselineBytes, kErrStateInvalid));
  Baseline baseline;
  // Cleared for the same reason as in DecodeState; `files_present` keeps its default until the
  // `files` field is read.
  baseline.schema_version.clear();
  RETURN_IF_ERROR(rj::DecodeInto<Baseline>(object, baseline, BaselineFields(), kErrStateInvalid));
  return baseline;
}

}  // namespace localsync
