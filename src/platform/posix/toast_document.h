// What a desktop notification can show of a toast document (the Windows toast schema): the
// address the toast opens, from the `launch` attribute of its `toast` root, and the texts of its
// generic binding (`visual`, `binding` with template "ToastGeneric", `text`), the first as the
// title and the second as the body. Only the plain XML a toast is written in is read: elements,
// attributes, text, character and the five standard entity references, comments and the XML
// declaration; anything else (CDATA, a document type, another root) makes it unreadable.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::posix {

struct ToastText {
  std::string launch;
  std::string title;
  std::string body;  // empty when the binding has one text only
};

// kInvalidArgument for a document that cannot be read or has no title.
base::Result<ToastText> ReadToastDocument(std::string_view xml);

}  // namespace platform::posix
