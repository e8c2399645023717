// The process's standard streams as a long-running server needs them: an input whose blocked
// read another thread can end, or a cancellation; writes to a closed output that fail instead of
// ending the process; whether a person is at the terminal; and the streams a person's text goes
// through, which a console shows as it is meant.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace platform {

class InterruptibleStdin {
 public:
  static base::Result<std::unique_ptr<InterruptibleStdin>> Open();
  ~InterruptibleStdin();
  InterruptibleStdin(const InterruptibleStdin&) = delete;
  InterruptibleStdin& operator=(const InterruptibleStdin&) = delete;

  // Reads what is available, blocking until something is; 0 means end of input, or that Wake
  // was called (now or before). At a Windows console it reads as ReadStdin does: the characters
  // typed, as UTF-8, and a line that begins with the keys EndOfInputKeys names as the end.
  base::Result<std::size_t> Read(std::span<char> buffer);
  // Ends a Read in progress and every later one. Safe from any thread.
  void Wake();

  struct Impl;

 private:
  explicit InterruptibleStdin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads what is available on standard input, waiting until something is or `ctx` ends (its
// error then, with nothing read); 0 means the end of input. Nothing is read ahead, so a later
// read, by this or any other means, sees the rest. A person's typing at a Windows console is read
// as the characters they typed, whatever the console's code page, and given as UTF-8 (there a
// read fills less than a third of `buffer`, so a buffer of fewer than 6 bytes is refused).
base::Result<std::size_t> ReadStdin(const base::Context& ctx, std::span<char> buffer);

// Standard output and standard error for the UTF-8 text a person reads. A Windows console reads
// bytes in its own code page, not as UTF-8, so there the text goes in as the console's own
// characters; redirected to a file or a pipe, and on every POSIX system, the bytes go out as
// written (scripts and hosts read them: an MCP server's answers go out here too, read by a person
// only at a console). The error stream is unbuffered and flushes the output stream before each
// write, as std::cerr does.
std::ostream& TextStdout();
std::ostream& TextStderr();

// A write to a pipe whose reader has gone then fails with an error instead of killing the
// process.
base::Status IgnoreBrokenPipe();

// Whether standard error is a terminal (so progress drawn there is seen by a person, not
// captured by a program).
bool StderrIsTerminal();
// Whether standard input is a terminal (so a question asked there is answered by a person).
bool StdinIsTerminal();
// The keys that end standard input at this system's terminal: "Ctrl-D", or at a Windows console
// "Ctrl-Z Enter".
std::string_view EndOfInputKeys();

}  // namespace platform
