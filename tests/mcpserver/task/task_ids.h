// Two teams and two tasks the workbench and navigation tests name.
#pragma once

namespace mcpserver::testing {

inline constexpr const char* kTeam = "6f1c2a9e-4b3d-4e8f-9a1b-2c3d4e5f6a7b";
inline constexpr const char* kOtherTeam = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
inline constexpr const char* kTask = "t_AAAAAAAAAAAAAAAA";
inline constexpr const char* kOtherTask = "t_BBBBBBBBBBBBBBBB";

}  // namespace mcpserver::testing
