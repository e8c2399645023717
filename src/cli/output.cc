// How the commands write: one JSON object per line, and a progress line redrawn in place.
#include "cli/commands.h"

namespace cli {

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
