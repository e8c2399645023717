// The closed vocabularies of the task model, each an enum with one table of its wire texts.
// Parsing answers nullopt for any text outside the table (texts compare exactly).
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace task {

template <class E, std::size_t N>
using WireTable = std::array<std::pair<E, std::string_view>, N>;

template <class E, std::size_t N>
constexpr std::string_view WireText(const WireTable<E, N>& table, E value) {
  for (const auto& [e, text] : table) {
    if (e == value) return text;
  }
  return {};
}

template <class E, std::size_t N>
constexpr std::optional<E> ParseWire(const WireTable<E, N>& table, std::string_view text) {
  for (const auto& [e, t] : table) {
    if (t == text) return e;
  }
  return std::nullopt;
}

enum class Status { kNotStarted, kInProgress, kPendingAcceptance, kCompleted };
inline constexpr WireTable<Status, 4> kStatusWire{{
    {Status::kNotStarted, "not_started"},
    {Status::kInProgress, "in_progress"},
    {Status::kPendingAcceptance, "pending_acceptance"},
    {Status::kCompleted, "completed"},
}};

enum class AgentType { kCodex, kClaude, kGeneric, kDudorazed };
inline constexpr WireTable<AgentType, 4> kAgentTypeWire{{
    {AgentType::kCodex, "codex"},
    {AgentType::kClaude, "claude"},
    {AgentType::kGeneric, "generic"},
    {AgentType::kDudorazed, "dudorazed"},
}};

enum class CommentAuthorKind { kHuman, kAgent };
inline constexpr WireTable<CommentAuthorKind, 2> kCommentAuthorKindWire{{
    {CommentAuthorKind::kHuman, "human"},
    {CommentAuthorKind::kAgent, "agent"},
}};

// The owner's decision on a submitted output.
enum class AcceptanceDecision { kAccepted, kRejected };
inline constexpr WireTable<AcceptanceDecision, 2> kAcceptanceDecisionWire{{
    {AcceptanceDecision::kAccepted, "accepted"},
    {AcceptanceDecision::kRejected, "rejected"},
}};

// Where an output stands on its way to acceptance.
enum class OutputPhase { kWorking, kAwaitingDecision, kAccepted };
inline constexpr WireTable<OutputPhase, 3> kOutputPhaseWire{{
    {OutputPhase::kWorking, "working"},
    {OutputPhase::kAwaitingDecision, "awaiting_decision"},
    {OutputPhase::kAccepted, "accepted"},
}};

// Why the task context is read: by the MCP tools, or when a host is launched on a task.
enum class TaskContextPurpose { kAgent, kLaunch };
inline constexpr WireTable<TaskContextPurpose, 2> kTaskContextPurposeWire{{
    {TaskContextPurpose::kAgent, "agent"},
    {TaskContextPurpose::kLaunch, "launch"},
}};

inline std::string_view WireText(Status v) { return WireText(kStatusWire, v); }
inline std::string_view WireText(AgentType v) { return WireText(kAgentTypeWire, v); }
inline std::string_view WireText(CommentAuthorKind v) { return WireText(kCommentAuthorKindWire, v); }
inline std::string_view WireText(AcceptanceDecision v) { return WireText(kAcceptanceDecisionWire, v); }
inline std::string_view WireText(OutputPhase v) { return WireText(kOutputPhaseWire, v); }
inline std::string_view WireText(TaskContextPurpose v) { return WireText(kTaskContextPurposeWire, v); }

inline std::optional<Status> ParseStatus(std::string_view t) { return ParseWire(kStatusWire, t); }
inline std::optional<AgentType> ParseAgentType(std::string_view t) { return ParseWire(kAgentTypeWire, t); }
inline std::optional<CommentAuthorKind> ParseCommentAuthorKind(std::string_view t) {
  return ParseWire(kCommentAuthorKindWire, t);
}
inline std::optional<AcceptanceDecision> ParseAcceptanceDecision(std::string_view t) {
  return ParseWire(kAcceptanceDecisionWire, t);
}
inline std::optional<OutputPhase> ParseOutputPhase(std::string_view t) { return ParseWire(kOutputPhaseWire, t); }

}  // namespace task
