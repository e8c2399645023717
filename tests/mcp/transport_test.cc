// The line framing every reader of a byte stream shares: lines split wherever the chunks of the
// stream happen to end, a "\r" before the "\n" dropped, an over-long line consumed and reported
// once, and a last line without its "\n" still read.
#include "mcp/transport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace mcp {
namespace {

// Hands out the given chunks one Fill at a time.
class ChunkReader final : public BufferedLineReader {
 public:
  ChunkReader(std::vector<std::string> chunks, std::size_t max) : BufferedLineReader(max), chunks_(std::move(chunks)) {}

 protected:
  bool Fill(std::string& buffer) override {
    if (next_ == chunks_.size()) return false;
    buffer += chunks_[next_++];
    return true;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// "line:<text>", "too long" and "end", in order, until the end of input.
std::vector<std::string> ReadAll(LineReader& reader) {
  std::vector<std::string> out;
  for (std::string line;;) {
    LineReader::Outcome outcome = reader.Read(line);
    if (outcome == LineReader::Outcome::kEnd) break;
    out.push_back(outcome == LineReader::Outcome::kTooLong ? "too long" : "line:" + line);
  }
  return out;
}

TEST(LineFraming, SameLinesFromChunksAndFromAStream) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one line per chunk", {"a\n", "b\n"}, {"line:a", "line:b"}},
      {"a line across chunks", {"ab", "c", "d\ne\n"}, {"line:abcd", "line:e"}},
      {"CR LF and a lone CR", {"a\r\n", "\r\n", "b\rc\n"}, {"line:a", "line:", "line:b\rc"}},
      {"empty lines are lines", {"\n\n"}, {"line:", "line:"}},
      {"a last line without LF", {"a\nlast"}, {"line:a", "line:last"}},
      {"exactly the limit, then one over", {"12345678\n123456789\nok\n"}, {"line:12345678", "too long", "line:ok"}},
      {"an over-long line across chunks is reported once", {"1234", "56789", "0\nok"}, {"too long", "line:ok"}},
      {"an over-long last line", {"123456789"}, {"too long"}},
      {"the CR counts towards the limit", {"12345678\r\n"}, {"too long"}},
      {"nothing at all", {}, {}},
  };
  for (const Case& c : cases) {
    ChunkReader chunks(c.chunks, 8);
    EXPECT_EQ(ReadAll(chunks), c.lines) << c.name;
    std::string joined;
    for (const std::string& chunk : c.chunks) joined += chunk;
    std::istringstream in(joined);
    StreamLineReader stream(in, 8);
    EXPECT_EQ(ReadAll(stream), c.lines) << c.name << " (stream)";
  }
}

TEST(LineFraming, AnInterruptEndsTheNextRead) {
  ChunkReader reader({"a\nb\nc\n"}, 8);
  std::string line;
  ASSERT_EQ(reader.Read(line), LineReader::Outcome::kLine);
  reader.Interrupt();
  EXPECT_EQ(reader.Read(line), LineReader::Outcome::kEnd) << "buffered lines are not handed out after an interrupt";
}

}  // namespace
}  // namespace mcp
