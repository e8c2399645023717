// What the program checks of another executable before it starts it, and what such a helper
// program needs to be handed of the desktop session. Windows names executables "<name>.exe",
// builds them as PE images and signs them with Authenticode; here they are ELF images without
// an extension, and no signature facility exists.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// The file name an executable called `windows_name` (such as "MorvaneNotifier.exe") has on
// this system.
std::string ExecutableFileName(std::string_view windows_name);

// Whether the bytes are an executable image of this system's format built for x86-64 (a PE
// image of machine 0x8664 on Windows; a 64-bit little-endian ELF image of machine x86-64 here).
bool IsX64Executable(std::string_view image);
// How many leading bytes of an image IsX64Executable looks at: a caller that reads an image in
// pieces hands it this many (or all of a shorter image) for the same answer.
std::size_t ExecutableHeaderBytes();

// Verifies the publisher's signature of the executable at `path`. kUnsupported where the
// system has no such facility, so a build that requires a signature fails closed here.
base::Status VerifyExecutableSignature(const std::string& path);

// Names of the environment variables, beyond those a caller passes on by name, that a helper
// program needs from this process to find the user's data directories, its runtime directory
// and the desktop session, and to open the browser in it (none on Windows).
std::vector<std::string> HelperSessionVariables();

}  // namespace platform
