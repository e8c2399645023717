// One pipe session of the notifier program: the client's hello, the notifier's hello_ack, then
// exactly one request. A show is answered with one show_result once the display service tried
// it; a configure is never answered: the service changes the desktop identity and the session
// then writes or removes the state file, and the client judges the outcome by the program's exit
// and that file.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "nativenotifier/enabled_state_store.h"
#include "nativenotifier/frame.h"
#include "nativenotifier/profile.h"
#include "notifierprogram/service.h"

namespace notifierprogram {

struct SessionConfig {
  nativenotifier::Profile profile;
  std::string helper_release;  // the notifier's own release
  std::string helper_sha256;   // of its executable
  std::string identity;        // the profile's application id
  // The web app's origin the notifier was built for: a hello naming another one is refused, so
  // no other local program can have a notification open an address of its choosing.
  std::string app_origin;
  const nativenotifier::WindowsEnabledStateStore* state_store = nullptr;
};

// Success when the session went as far as the protocol asks: a show_result was written, or a
// configure and its state change both succeeded. Every failure is kErrUnavailable (a failed
// configuration joined with the service's error) and writes nothing more.
base::Status ServeShowSession(const base::Context& ctx, nativenotifier::ByteStream& connection,
                              const SessionConfig& config, DisplayService* service);

}  // namespace notifierprogram
