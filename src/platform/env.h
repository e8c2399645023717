// The process environment, read-only. Code that depends on a variable takes an EnvLookup so tests
// hand it a table instead of changing the real environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// The value of a variable, or nothing when it is not set (an empty value is a value).
std::optional<std::string> Getenv(std::string_view name);

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// A lookup over the real environment.
EnvLookup ProcessEnvLookup();

// An environment as a program receives it: "NAME=value" entries.
using Environment = std::vector<std::string>;
// A copy of the whole process environment.
Environment EnvironmentSnapshot();
// The part of the process environment an ordinary desktop program needs from the user's
// session: the search path, home and user, the display and the locale, in the order of the
// process environment. Credentials, tokens and every other variable stay behind.
Environment SessionEnvironment();

// Sets a variable of this process, or removes it when there is no value. For tests only, before
// they start threads: every reader above counts on nothing in the program setting variables
// (the program's entry alone does, before anything else runs: session_bus.h).
base::Status SetProcessVariable(std::string_view name, const std::optional<std::string>& value);

}  // namespace platform
