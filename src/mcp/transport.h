// Line framing of the protocol: one JSON text per line on a byte stream. The server reads and
// writes through these two small interfaces so tests can drive it without processes, and a
// platform reader that can be woken from another thread can replace the stream reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace mcp {

class LineReader {
 public:
  enum class Outcome { kLine, kTooLong, kEnd };

  virtual ~LineReader() = default;
  // Reads the next line without its "\n" (and without a "\r" before it). A line longer than the
  // reader's limit is consumed and reported as kTooLong; kEnd means end of input.
  virtual Outcome Read(std::string& line) = 0;
  // Asks a Read in progress, or the next one, to report kEnd. Called from another thread.
  virtual void Interrupt() = 0;
};

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes `line` and a "\n" and pushes both out. Callers serialize their calls.
  virtual void WriteLine(std::string_view line) = 0;
};

// Reads lines from a std::istream. A Read blocked inside the stream cannot be woken: Interrupt
// takes effect when the stream yields its next line or ends.
class StreamLineReader final : public LineReader {
 public:
  StreamLineReader(std::istream& in, std::size_t max_line_bytes) : in_(in), max_(max_line_bytes) {}
  Outcome Read(std::string& line) override;
  void Interrupt() override { interrupted_ = true; }

 private:
  std::istream& in_;
  std::size_t max_;
  std::atomic<bool> interrupted_{false};
};

class StreamLineWriter final : public LineWriter {
 public:
  explicit StreamLineWriter(std::ostream& out) : out_(out) {}
  void WriteLine(std::string_view line) override;

 private:
  std::ostream& out_;
};

}  // namespace mcp
