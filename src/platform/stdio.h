// The process's standard streams as a long-running server needs them: an input whose blocked
// read another thread can end, and writes to a closed output that fail instead of ending the
// process; and whether a person is watching standard error.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/result.h"

namespace platform {

class InterruptibleStdin {
 public:
  static base::Result<std::unique_ptr<InterruptibleStdin>> Open();
  ~InterruptibleStdin();
  InterruptibleStdin(const InterruptibleStdin&) = delete;
  InterruptibleStdin& operator=(const InterruptibleStdin&) = delete;

  // Reads what is available, blocking until something is; 0 means end of input, or that Wake
  // was called (now or before).
  base::Result<std::size_t> Read(std::span<char> buffer);
  // Ends a Read in progress and every later one. Safe from any thread.
  void Wake();

  struct Impl;

 private:
  explicit InterruptibleStdin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A write to a pipe whose reader has gone then fails with an error instead of killing the
// process.
base::Status IgnoreBrokenPipe();

// Whether standard error is a terminal (so progress drawn there is seen by a person, not
// captured by a program).
bool StderrIsTerminal();

}  // namespace platform
