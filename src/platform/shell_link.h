// Shell links (shortcuts), Windows-shaped: a shortcut starts a program (its target, arguments and
// working directory) and carries two properties of the application it stands for, the
// application user model id and the class id of its toast activator. On Windows a .lnk file
// written through the shell link object and its property store. Here a desktop entry: Exec holds
// the target and the arguments, Path the working directory, and the keys X-AppUserModel-ID and
// X-ToastActivatorCLSID the two properties.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

struct ShellLink {
  std::string target;
  std::string arguments;
  std::string working_directory;
  std::string app_user_model_id;
  // Braced registry form, upper-case hexadecimal digits as the system writes a GUID.
  std::string toast_activator_clsid;
  friend bool operator==(const ShellLink&, const ShellLink&) = default;
};

// Writes the link into the existing regular file `path` (not through a link), replacing what it
// held, and flushes it; `display_name` is what the desktop shows for it. kInvalidArgument for a
// target that is empty or not absolute, a text with a NUL or a line break, or an activator that
// is not a GUID.
base::Status WriteShellLink(const std::string& path, const ShellLink& link, std::string_view display_name);

// Reads a link written in this form, not through a link. kInvalidArgument for a file that is
// no shortcut of an application, or that lacks either property or holds another value than a GUID
// as the activator; kNotExist when there is no file.
base::Result<ShellLink> ReadShellLink(const std::string& path);

// The braced, upper-case form of a GUID written with 32 hexadecimal digits in groups of 8, 4, 4,
// 4 and 12 between braces, in either letter case; kInvalidArgument for any other text.
base::Result<std::string> CanonicalGuid(std::string_view text);

}  // namespace platform
