// The check a URL passes before it is handed to the browser.
#include "browseropen/browseropen.h"

#include "url/url.h"

namespace browseropen {

base::Result<std::string> browserURL(std::string_view raw) {
  auto parsed = url::Parse(raw);
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty() ||
      parsed->user) {
    return base::Error::New("invalid browser URL");
  }
  return parsed->String();
}

}  // namespace browseropen
