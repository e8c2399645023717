// The notifier's side of the pipe protocol.
#include "notifierprogram/session.h"

#include <variant>

#include "nativenotifier/content.h"
#include "nativenotifier/errors.h"
#include "nativenotifier/identifiers.h"
#include "nativenotifier/protocol.h"
#include "nativenotifier/state_file.h"

namespace notifierprogram {
namespace {

namespace nn = nativenotifier;

// Serves both as the record written on a switch-on and as the value a show demands, so a notifier
// with another release or digest has its shows refused until it is switched on again.
nn::State EnabledState(const SessionConfig& config) {
  nn::State state;
  state.platform_identity = config.identity;
  state.helper_release = config.helper_release;
  state.helper_sha256 = config.helper_sha256;
  return state;
}

bool ConfigUsable(const SessionConfig& config) {
  return config.profile.Valid() && config.profile.ValidRelease(config.helper_release) &&
         nn::IsSha256Hex(config.helper_sha256) && config.identity == config.profile.windows_aumid &&
         config.state_store != nullptr;
}

// The hello of the client this notifier serves: its releases and digest, and its app origin.
bool HelloAccepted(const SessionConfig& config, const nn::Hello& hello) {
  const nn::Profile& profile = config.profile;
  if (!profile.ValidRelease(hello.daemon_release) || !profile.ValidRelease(hello.helper_release)) return false;
  // For codex the daemon's release must equal the notifier's; for another host it only has to be
  // valid.
  if (profile.host == "codex" && hello.daemon_release != config.helper_release) return false;
  return hello.helper_release == config.helper_release && hello.helper_sha256 == config.helper_sha256 &&
         hello.app_origin == config.app_origin;
}

base::Status WriteMessage(nn::ByteStream& connection, const nn::Message& message) {
  // Encoded in full first, so a message that cannot be encoded puts nothing on the pipe.
  auto payload = nn::EncodeMessage(message);
  if (!payload.ok() || !nn::WriteFrame(connection, *payload).ok()) return base::Error(nn::kErrUnavailable);
  return base::Ok();
}

bool UsableShowResult(const nn::ShowResult& result) { return nn::ValidateMessage(nn::Message(result)).ok(); }

base::Status ServeShowRequest(const base::Context& ctx, nn::ByteStream& connection, DisplayService& service,
                              const nn::ShowRequest& request) {
  nn::ShowOutcome outcome = service.Show(ctx, request);
  nn::ShowResult reply = outcome.result;
  // A failed show is still a served request: the client gets a not-displayed result, and one that
  // is malformed or claims a display is replaced. Success without a valid displayed result sends
  // nothing and ends in an error.
  if (outcome.error.has_value()) {
    if (!UsableShowResult(reply) || reply.displayed) reply = nn::NotDisplayed(request.request_id, nn::kCodePlatformRejected);
  } else if (!UsableShowResult(reply) || !reply.displayed) {
    return base::Error(nn::kErrUnavailable);
  }
  return WriteMessage(connection, reply);
}

}  // namespace

base::Status ServeShowSession(const base::Context& ctx, nn::ByteStream& connection, const SessionConfig& config,
                              DisplayService* service) {
  const base::Error unavailable(nn::kErrUnavailable);
  if (service == nullptr || !ConfigUsable(config)) return unavailable;

  auto hello_frame = nn::ReadFrame(connection);
  if (!hello_frame.ok() || hello_frame->size() > nn::kMaxHelloBytes) return unavailable;
  auto hello_message = nn::DecodeMessage(*hello_frame);
  // This points into hello_message, which lives to the end of the function, since the app origin
  // is read again for a show request.
  const auto* hello = hello_message.ok() ? std::get_if<nn::Hello>(&*hello_message) : nullptr;
  if (hello == nullptr || !HelloAccepted(config, *hello)) return unavailable;
  nn::HelloAck ack;
  ack.helper_release = config.helper_release;
  ack.helper_sha256 = config.helper_sha256;
  ack.identity = config.identity;
  // The boot id is sent back as the client gave it; the other fields are the notifier's own.
  ack.boot_id = hello->boot_id;
  RETURN_IF_ERROR(WriteMessage(connection, ack));

  auto request_frame = nn::ReadFrame(connection);
  if (!request_frame.ok()) return unavailable;
  auto request = nn::DecodeMessage(*request_frame);
  if (!request.ok()) return unavailable;

  if (const auto* show = std::get_if<nn::ShowRequest>(&*request)) {
    auto state = config.state_store->Load(config.identity);
    // A missing match here ends the session without a show_result, before the service is asked for
    // anything.
    if (!state.ok() || *state != EnabledState(config) ||
        !nn::ValidateTarget(hello->app_origin, show->template_name, show->target).ok()) {
      return unavailable;
    }
    return ServeShowRequest(ctx, connection, *service, *show);
  }
  if (const auto* configure = std::get_if<nn::ConfigureRequest>(&*request)) {
    // A cast across to the other base of Service; a DisplayService that cannot configure gives
    // null and is refused.
    auto* configuration = dynamic_cast<ConfigurationService*>(service);
    if (configuration == nullptr) return unavailable;
    if (base::Status done = configuration->Configure(ctx, *configure); !done.ok()) {
      return base::Error::Join(nn::kErrUnavailable, done.error());
    }
    // The stored state changes only after the desktop did, so a refused switch leaves it as it
    // was. No message answers a configure request; the returned status is the outcome.
    return configure->enabled ? config.state_store->Write(EnabledState(config)) : config.state_store->Remove();
  }
  return unavailable;
}

}  // namespace notifierprogram
