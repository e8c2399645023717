// The MIME type the program gives a file by its extension.
#pragma once

#include <string>
#include <string_view>

namespace localpublish {

// From the last `.` of the last path element, lower-cased; "application/octet-stream" otherwise.
std::string_view MimeType(std::string_view path);

}  // namespace localpublish
