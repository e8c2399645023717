// Error values of the native notifier, shared by the main program and the notifier program.
#pragma once

#include "base/error.h"

namespace nativenotifier {

inline constexpr base::Sentinel kErrInvalidFrame{"native_notifier_invalid_frame", "invalid native notifier frame"};
inline constexpr base::Sentinel kErrInvalidMessage{"native_notifier_invalid_message", "invalid native notifier message"};
inline constexpr base::Sentinel kErrInvalidTarget{"native_notifier_invalid_target", "invalid native notifier target"};
inline constexpr base::Sentinel kErrInvalidState{"native_notifier_invalid_state", "invalid native notifier state"};
inline constexpr base::Sentinel kErrUnavailable{"native_notifier_unavailable", "native notifier unavailable"};
inline constexpr base::Sentinel kErrPackageUnavailable{"native_notifier_package_unavailable",
                                                       "native notifier package unavailable"};
inline constexpr base::Sentinel kErrIdentityUnavailable{"native_notifier_identity_unavailable",
                                                        "native notifier identity unavailable"};
inline constexpr base::Sentinel kErrPermissionUnavailable{"native_notifier_permission_unavailable",
                                                          "native notifier permission unavailable"};

}  // namespace nativenotifier
