// The desktop of this system as the service sees it: the notifier's shortcut (Start-menu
// shortcut on Windows, here its desktop entry), its notifications and their history, the user's
// notification setting and the process's application id, all through src/platform. Every
// operation accepts only its own profile's values (application id, toast group, shortcut name)
// and fails with nativenotifier::kErrUnavailable.
#pragma once

#include <memory>

#include "notifierprogram/service.h"
#include "platform/env.h"

namespace notifierprogram {

// `env` is where the user's directories are looked up.
std::unique_ptr<DesktopPlatform> NewSystemPlatform(const Profile& profile,
                                                   platform::EnvLookup env = platform::ProcessEnvLookup());

}  // namespace notifierprogram
