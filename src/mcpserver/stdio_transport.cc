/*
 * Cuts standard input into lines: Read scans the buffered bytes from position_ and calls Fill for
 * the next chunk when no line feed is left. The first failed or empty read sets ended_ for good.
 */
#include "mcpserver/stdio_transport.h"

#include <array>

namespace mcpserver {

bool StdinLineReader::Fill() {
  if (ended_) return false;
  std::array<char, 64 * 1024> chunk;
  auto n = input_->Read(chunk);
  if (!n.ok() || *n == 0) {
    ended_ = true;
    return false;
  }
  buffer_.erase(0, position_);
  position_ = 0;
  buffer_.append(chunk.data(), *n);
  return true;
}

mcp::LineReader::Outcome StdinLineReader::Read(std::string& line) {
  line.clear();
  bool too_long = false;
  for (;;) {
    std::size_t newline = buffer_.find('\n', position_);
    std::size_t end = newline == std::string::npos ? buffer_.size() : newline;
    if (!too_long) {
      line.append(buffer_, position_, end - position_);
      // The limit counts a trailing carriage return: with a limit of 10, ten characters ended by
      // CR LF make 11 and are too long. The rest of that line is then skipped, so the next Read
      // starts on a fresh line.
      if (line.size() > max_) {
        too_long = true;
        line.clear();
      }
    }
    if (newline != std::string::npos) {
      position_ = newline + 1;
      break;
    }
    position_ = buffer_.size();
    if (!Fill()) {
      // A last line without its line feed still counts.
      if (line.empty() && !too_long) return Outcome::kEnd;
      break;
    }
  }
  if (too_long) return Outcome::kTooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Outcome::kLine;
}

}  // namespace mcpserver
