// How the commands write: one JSON object per line, a progress line redrawn in place, and the
// cause of a folder they could not use.
#include "cli/commands.h"

#include "platform/error.h"
#include "platform/fs.h"

namespace cli {

std::string MissingWorkspaceCause(const std::string& root) {
  auto entry = platform::Lstat(root);
  if (entry.ok() || !entry.error().Is(platform::kNotExist)) return "";
  std::string cause = "文件夹不存在：" + root;
  if (root.starts_with("~")) cause += "（写在 = 之后的 ~ 不会被 shell 展开）";
  return cause;
}

bool WriteJSONLine(std::ostream& out, std::string_view json) {
  out << json << '\n';
  out.flush();
  return static_cast<bool>(out);
}

void TerminalProgress::Show(std::string_view text) {
  if (!enabled_) return;
  // Back to the start of the line, the text, then erase whatever a longer earlier text left.
  err_ << '\r' << text << "\x1b[K";
  err_.flush();
  shown_ = true;
}

void TerminalProgress::Clear() {
  if (!shown_) return;
  err_ << "\r\x1b[K";
  err_.flush();
  shown_ = false;
}

}  // namespace cli
