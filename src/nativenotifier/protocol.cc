#include "nativenotifier/protocol.h"

#include <algorithm>
#include <array>

#include "jsonio/object_reader.h"
#include "jsonio/write.h"
#include "nativenotifier/content.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/frame.h"
#include "nativenotifier/identifiers.h"
#include "nativenotifier/release.h"
#include "nativenotifier/strict_json.h"
#include "serverurl/serverurl.h"
#include "unicode/unicode.h"

namespace nativenotifier {
namespace {

constexpr std::array<std::string_view, 9> kErrorCodes{
    kCodeInvalidRequest,     kCodeInvalidTarget, kCodeIdentityUnavailable,
    kCodePermissionUnavailable, kCodePlatformRejected, kCodeDeliveryUnconfirmed,
    kCodeVersionMismatch,    kCodeTimeout,       kCodeShuttingDown,
};

bool Head(const std::string& schema, const std::string& type, std::string_view want_type) {
  return schema == kProtocolSchema && type == want_type;
}

bool Valid(const Hello& m) {
  return Head(m.schema, m.type, "hello") && m.protocol == kProtocolVersion && ValidRelease(m.daemon_release) &&
         ValidRelease(m.helper_release) && IsSha256Hex(m.helper_sha256) && IsBootID(m.boot_id) &&
         serverurl::ParseHTTPSOrigin(m.app_origin).ok();
}

bool Valid(const HelloAck& m) {
  return Head(m.schema, m.type, "hello_ack") && m.protocol == kProtocolVersion && ValidRelease(m.helper_release) &&
         IsSha256Hex(m.helper_sha256) && !m.identity.empty() && IsBootID(m.boot_id);
}

bool Valid(const ConfigureRequest& m) {
  return Head(m.schema, m.type, "configure") && CanonicalUUID(m.request_id) && m.foreground_consent;
}

bool Valid(const ShowRequest& m) {
  return Head(m.schema, m.type, "show") && CanonicalUUID(m.request_id) && ValidTemplate(m.template_name) &&
         !m.target.empty() && m.target.size() <= kMaxTargetBytes && unicode::ValidUTF8(m.target) &&
         LocalContent(m.template_name, m.aggregate_count).ok();
}

bool Valid(const ShowResult& m) {
  if (!Head(m.schema, m.type, "show_result") || !CanonicalUUID(m.request_id)) return false;
  if (m.displayed) return m.error.empty() && (m.proof == kProofPlatformHistory || m.proof == kProofPlatformAction);
  return m.proof.empty() && ValidErrorCode(m.error);
}

void WriteHead(jsonio::Writer& w, const std::string& schema, const std::string& type) {
  w.BeginObject().Key("schema").String(schema).Key("type").String(type);
}

void WriteOptional(jsonio::Writer& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.Key(key).String(value);
}

void Write(jsonio::Writer& w, const Hello& m) {
  WriteHead(w, m.schema, m.type);
  w.Key("protocol").Int(m.protocol).Key("daemon_release").String(m.daemon_release);
  w.Key("helper_release").String(m.helper_release).Key("helper_sha256").String(m.helper_sha256);
  w.Key("boot_id").String(m.boot_id).Key("app_origin").String(m.app_origin).EndObject();
}

void Write(jsonio::Writer& w, const HelloAck& m) {
  WriteHead(w, m.schema, m.type);
  w.Key("protocol").Int(m.protocol).Key("helper_release").String(m.helper_release);
  w.Key("helper_sha256").String(m.helper_sha256).Key("identity").String(m.identity);
  w.Key("boot_id").String(m.boot_id).EndObject();
}

void Write(jsonio::Writer& w, const ConfigureRequest& m) {
  WriteHead(w, m.schema, m.type);
  w.Key("request_id").String(m.request_id).Key("enabled").Bool(m.enabled);
  w.Key("foreground_consent").Bool(m.foreground_consent).EndObject();
}

void Write(jsonio::Writer& w, const ShowRequest& m) {
  WriteHead(w, m.schema, m.type);
  w.Key("request_id").String(m.request_id).Key("template").String(m.template_name);
  if (m.aggregate_count.has_value()) w.Key("aggregate_count").Int(*m.aggregate_count);
  w.Key("target").String(m.target).EndObject();
}

void Write(jsonio::Writer& w, const ShowResult& m) {
  WriteHead(w, m.schema, m.type);
  w.Key("request_id").String(m.request_id).Key("displayed").Bool(m.displayed);
  WriteOptional(w, "proof", m.proof);
  WriteOptional(w, "error", m.error);
  w.EndObject();
}

void Read(jsonio::ObjectReader& r, Hello& m) {
  r.String("schema", m.schema).String("type", m.type).Int64("protocol", m.protocol);
  r.String("daemon_release", m.daemon_release).String("helper_release", m.helper_release);
  r.String("helper_sha256", m.helper_sha256).String("boot_id", m.boot_id).String("app_origin", m.app_origin);
}

void Read(jsonio::ObjectReader& r, HelloAck& m) {
  r.String("schema", m.schema).String("type", m.type).Int64("protocol", m.protocol);
  r.String("helper_release", m.helper_release).String("helper_sha256", m.helper_sha256);
  r.String("identity", m.identity).String("boot_id", m.boot_id);
}

void Read(jsonio::ObjectReader& r, ConfigureRequest& m) {
  r.String("schema", m.schema).String("type", m.type).String("request_id", m.request_id);
  r.Bool("enabled", m.enabled).Bool("foreground_consent", m.foreground_consent);
}

void Read(jsonio::ObjectReader& r, ShowRequest& m) {
  r.String("schema", m.schema).String("type", m.type).String("request_id", m.request_id);
  r.String("template", m.template_name).Int64("aggregate_count", m.aggregate_count).String("target", m.target);
}

void Read(jsonio::ObjectReader& r, ShowResult& m) {
  r.String("schema", m.schema).String("type", m.type).String("request_id", m.request_id);
  r.Bool("displayed", m.displayed).String("proof", m.proof).String("error", m.error);
}

// Decodes the object into a record whose every field starts empty, as an absent key reads.
template <class Record>
base::Result<Message> DecodeAs(const jsonio::Value& object) {
  Record record;
  record.schema.clear();
  record.type.clear();
  if constexpr (requires { record.protocol; }) record.protocol = 0;
  jsonio::ObjectReader reader(object, jsonio::UndeclaredKeys::kRefuse);
  Read(reader, record);
  if (!reader.Finish().ok() || !Valid(record)) return base::Error(kErrInvalidMessage);
  return Message(std::move(record));
}

}  // namespace

bool ValidErrorCode(std::string_view code) {
  return std::find(kErrorCodes.begin(), kErrorCodes.end(), code) != kErrorCodes.end();
}

base::Status ValidateMessage(const Message& message) {
  bool valid = std::visit([](const auto& m) { return Valid(m); }, message);
  return valid ? base::Ok() : base::Error(kErrInvalidMessage);
}

base::Result<std::string> EncodeMessage(const Message& message) {
  RETURN_IF_ERROR(ValidateMessage(message));
  // The shortest form of every character, so that a message read from a frame always fits one
  // when it is written again (an escape of `<` alone would take six bytes for one).
  jsonio::Writer writer(jsonio::Escaping::kMinimal);
  std::visit([&writer](const auto& m) { Write(writer, m); }, message);
  auto payload = std::move(writer).Finish();
  if (!payload.ok() || payload->empty() || payload->size() > kMaxFramePayload) return base::Error(kErrInvalidMessage);
  return payload;
}

base::Result<Message> DecodeMessage(std::string_view data) {
  if (data.empty() || data.size() > kMaxFramePayload || !unicode::ValidUTF8(data)) return base::Error(kErrInvalidMessage);
  auto object = ParseStrictShape(data);
  if (!object.ok()) return base::Error(kErrInvalidMessage);
  const jsonio::Value* type = object->Find("type");
  if (type == nullptr || !type->is_string()) return base::Error(kErrInvalidMessage);
  const std::string& name = type->string_value();
  const bool small = data.size() <= kMaxHelloBytes;
  if (name == "show") return DecodeAs<ShowRequest>(*object);
  if (name == "hello" && small) return DecodeAs<Hello>(*object);
  if (name == "configure") return DecodeAs<ConfigureRequest>(*object);
  if (name == "hello_ack" && small) return DecodeAs<HelloAck>(*object);
  if (name == "show_result") return DecodeAs<ShowResult>(*object);
  return base::Error(kErrInvalidMessage);
}

ShowResult NotDisplayed(std::string_view request_id, std::string_view code) {
  ShowResult result;
  result.request_id = std::string(request_id);
  result.displayed = false;
  result.error = std::string(code);
  return result;
}

}  // namespace nativenotifier
