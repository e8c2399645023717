// Line framing of the protocol: one JSON text per line on a byte stream. The server reads and
// writes through these two small interfaces so tests can drive it without processes; every
// reader of a byte stream frames lines through BufferedLineReader, whatever the bytes come from
// (a std::istream here, the process's standard input in the program).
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

// The one framing of lines on a byte stream: bytes are read in chunks into a buffer and split at
// "\n". A subclass says only where the bytes come from (Fill) and how a read waiting for them is
// woken (Wake).
class BufferedLineReader : public LineReader {
 public:
  explicit BufferedLineReader(std::size_t max_line_bytes) : max_(max_line_bytes) {}

  Outcome Read(std::string& line) final;
  void Interrupt() final;

 protected:
  // Appends the next bytes of the input to `buffer`, waiting for at least one; false at the end
  // of the input.
  virtual bool Fill(std::string& buffer) = 0;
  // Makes a Fill that is waiting return; called from another thread.
  virtual void Wake() {}

 private:
  std::size_t max_;
  std::string buffer_;
  std::size_t position_ = 0;  // where the next line starts in `buffer_`
  bool ended_ = false;
  std::atomic<bool> interrupted_{false};
};

// Reads lines from a std::istream. A Read blocked inside the stream cannot be woken: Interrupt
// takes effect when the stream yields its next bytes or ends.
class StreamLineReader final : public BufferedLineReader {
 public:
  StreamLineReader(std::istream& in, std::size_t max_line_bytes) : BufferedLineReader(max_line_bytes), in_(in) {}

 protected:
  bool Fill(std::string& buffer) override;

 private:
  std::istream& in_;
};

class StreamLineWriter final : public LineWriter {
 public:
  explicit StreamLineWriter(std::ostream& out) : out_(out) {}
  void WriteLine(std::string_view line) override;

 private:
  std::ostream& out_;
};

}  // namespace mcp
