// Opening a checked URL through the platform's browser opener.
#include "browseropen/browseropen.h"
#include "platform/browser.h"

namespace browseropen {

base::Status Open(const base::Context& ctx, std::string_view raw) {
  ASSIGN_OR_RETURN(std::string checked, browserURL(raw));
  return platform::OpenUrlInBrowser(ctx, checked);
}

}  // namespace browseropen
