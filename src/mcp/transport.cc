/*
 * Cuts a byte stream into lines of bounded length and writes lines back out. Read drains a buffer
 * that the subclass's Fill tops up, and position_ carries the unread rest over to the next call.
 * An interrupt sets a flag that Read tests on entry and before each Fill.
 */
#include "mcp/transport.h"

#include <algorithm>

namespace mcp {

LineReader::Outcome BufferedLineReader::Read(std::string& line) {
  line.clear();
  if (interrupted_) return Outcome::kEnd;
  bool too_long = false;
  for (;;) {
    std::size_t newline = buffer_.find('\n', position_);
    std::size_t end = newline == std::string::npos ? buffer_.size() : newline;
    if (!too_long) {
      line.append(buffer_, position_, end - position_);
      // The limit is tested after each chunk and counts a trailing carriage return. An overlong
      // line is dropped, yet scanning goes on to its line feed, so the next Read starts on a fresh
      // line.
      if (line.size() > max_) {
        too_long = true;
        line.clear();
      }
    }
    if (newline != std::string::npos) {
      position_ = newline + 1;
      break;
    }
    buffer_.clear();
    position_ = 0;
    if (ended_ || interrupted_ || !Fill(buffer_)) {
      ended_ = true;
      // A last line without its line feed still counts.
      if (line.empty() && !too_long) return Outcome::kEnd;
      break;
    }
  }
  if (too_long) return Outcome::kTooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Outcome::kLine;
}

void BufferedLineReader::Interrupt() {
  // Set before Wake, so a Read that wakes finds the flag and doesn't wait in Fill again.
  interrupted_ = true;
  Wake();
}

bool StreamLineReader::Fill(std::string& buffer) {
  std::streambuf* in = in_.rdbuf();
  int first = in->sbumpc();
  if (first == std::char_traits<char>::eof()) return false;
  buffer.push_back(static_cast<char>(first));
  // Then whatever the stream holds already, without waiting for more.
  std::streamsize ready = std::min<std::streamsize>(in->in_avail(), 64 * 1024);
  if (ready > 0) {
    std::size_t at = buffer.size();
    buffer.resize(at + static_cast<std::size_t>(ready));
    buffer.resize(at + static_cast<std::size_t>(in->sgetn(buffer.data() + at, ready)));
  }
  return true;
}

void StreamLineWriter::WriteLine(std::string_view line) {
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.put('\n');
  out_.flush();
}

}  // namespace mcp
