// The MCP server's line reader over the process's standard input; an interrupt wakes a read
// that is waiting for the host, so the server can stop while the host is idle.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "mcp/transport.h"
#include "platform/stdio.h"

namespace mcpserver {

class StdinLineReader final : public mcp::LineReader {
 public:
  StdinLineReader(std::unique_ptr<platform::InterruptibleStdin> input, std::size_t max_line_bytes)
      : input_(std::move(input)), max_(max_line_bytes) {}

  Outcome Read(std::string& line) override;
  void Interrupt() override { input_->Wake(); }

 private:
  // Refills the buffer; false at the end of input (or after Interrupt).
  bool Fill();

  std::unique_ptr<platform::InterruptibleStdin> input_;
  std::size_t max_;
  std::string buffer_;
  std::size_t position_ = 0;
  bool ended_ = false;
};

}  // namespace mcpserver
