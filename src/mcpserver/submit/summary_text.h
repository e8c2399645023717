// The rules for the two texts an agent writes about a submitted task output, the work summary
// and the conclusion: they are posted to the whole team, so they are normalised and refused
// when they carry anything local or internal (control characters, local paths, identifiers of
// the system's own objects). Also the layout of the AI summary comment and its size limit.
// Pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mcpserver::submit {

inline constexpr base::Sentinel kErrInvalidSummary{"invalid_task_submit_summary", "invalid Task submit summary"};
inline constexpr base::Sentinel kErrEmptySummary{"empty_task_submit_summary", "empty Task submit summary"};
inline constexpr base::Sentinel kErrSummaryControl{"invalid_task_submit_summary_control_character",
                                                   "invalid Task submit summary control character"};
inline constexpr base::Sentinel kErrSummaryLocalPath{"task_submit_summary_local_path",
                                                     "Task submit summary contains a local path"};
inline constexpr base::Sentinel kErrInvalidArtifactTitle{"invalid_artifact_title", "invalid Voraveva title"};
inline constexpr base::Sentinel kErrSummaryTooLarge{"task_submit_summary_too_large", "Task submit summary is too large"};

inline constexpr std::size_t kMaxSummaryCommentBytes = 16384;
// The title a validator checks with when the real one is not known yet: the widest allowed.
inline const std::string kPlaceholderSummaryTitle(512, 'x');

struct SummaryTexts {
  std::string work_summary;
  std::string conclusion;
};

// One part: line ends unified to LF, trimmed, no control or format character but LF, no local path.
base::Result<std::string> NormalizeSummaryPart(std::string_view text);
// Both parts, and the comment rendered with `artifact_title` and a 19-digit revision must fit.
base::Result<SummaryTexts> NormalizeSummary(std::string_view work_summary, std::string_view conclusion,
                                            std::string_view artifact_title);
bool ContainsLocalPath(std::string_view text);

struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};
// The http and https addresses in the text, in text order.
std::vector<TextSpan> HTTPURLSpans(std::string_view text);

// Whether the texts hold an internal identifier as a token, or any of `values` (trimmed,
// compared without regard to case) anywhere.
bool SummaryContainsInternalIdentity(std::string_view work_summary, std::string_view conclusion,
                                     std::span<const std::string> values);

// The AI summary comment.
std::string FormatSummaryComment(std::string_view artifact_title, std::string_view revision,
                                 std::string_view work_summary, std::string_view conclusion);

}  // namespace mcpserver::submit
