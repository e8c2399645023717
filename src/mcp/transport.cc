#include "mcp/transport.h"

namespace mcp {

LineReader::Outcome StreamLineReader::Read(std::string& line) {
  line.clear();
  if (interrupted_) return Outcome::kEnd;
  std::streambuf* buf = in_.rdbuf();
  bool too_long = false;
  bool any = false;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (!any) return Outcome::kEnd;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    if (line.size() >= max_) {
      too_long = true;
      line.clear();
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (too_long) return Outcome::kTooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Outcome::kLine;
}

void StreamLineWriter::WriteLine(std::string_view line) {
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.put('\n');
  out_.flush();
}

}  // namespace mcp
