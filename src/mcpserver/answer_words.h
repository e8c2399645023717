// The two words every tool answer carries: its status and the next action the agent follows.
// Failure tables of the tool families are rows of these.
#pragma once

#include <string_view>

namespace mcpserver {

struct Words {
  std::string_view status;
  std::string_view next_action;

  friend bool operator==(const Words&, const Words&) = default;
};

}  // namespace mcpserver
