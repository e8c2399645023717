#include "localpublish/mime_type.h"

#include <array>
#include <utility>

#include "localpublish/protected_path.h"

namespace localpublish {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kMimeTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown"},
    {".markdown", "text/markdown"},
    {".yml", "application/yaml"},
    {".yaml", "application/yaml"},
    {"", "application/octet-stream"},
}};

}  // namespace

std::string_view MimeType(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kMimeTypes.back().second;
  std::string extension = LowerUnicode(name.substr(dot));
  for (const auto& [ext, type] : kMimeTypes) {
    if (!ext.empty() && ext == extension) return type;
  }
  return kMimeTypes.back().second;
}

}  // namespace localpublish
