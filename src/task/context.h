// Reading a page of a task's context feed and its acknowledgement, and the JSON forms of the
// feed records. A page is returned only when every rule holds; the inner decoders' texts never
// reach the caller of the answer decoders.
#pragma once

#include <string_view>

#include "base/result.h"
#include "jsonio/value.h"
#include "task/context_records.h"
#include "task/inputs.h"

namespace task {

// Reading, decoding and cross-checking a page against its query; every failure is
// "invalid Task context response".
base::Result<TaskContextPage> DecodeGetTaskContextResponse(const TaskContextQuery& query, std::string_view body);
// The answer {consumer}: "invalid Task context response" when it cannot be read, "invalid Task API
// object" when it is not that object, "invalid Task context ack response" when the consumer is
// broken or behind the sequence acknowledged. It may be ahead.
base::Result<TaskContextConsumerResource> DecodeAckTaskContextResponse(const TaskContextAckInput& input,
                                                                       std::string_view body);

// The inner decoders, each with its own texts ("invalid Task context item sequence", "invalid
// Task context comment author", "invalid untrusted Task body", ...).
base::Result<TaskContextItem> DecodeTaskContextItem(const jsonio::Value& raw);
base::Result<UntrustedAgentContent> DecodeUntrustedAgentContent(const jsonio::Value& raw);
base::Result<TaskContextConsumerResource> DecodeTaskContextConsumer(const jsonio::Value& raw);
// Whether an event's data fits its type.
bool ValidTaskContextEventData(EventType type, const jsonio::Value& data);
// The feed order of two neighbouring items (Algorithm of the page: sequence, then kind rank,
// then the tie rules of each kind).
bool TaskContextItemsInOrder(const TaskContextItem& previous, const TaskContextItem& current);

// JSON forms. An item must have a positive sequence and exactly the payload of its kind
// ("invalid Task context item", "invalid Task context comment item", "invalid Task context
// mention item", "invalid Task context event item").
base::Result<jsonio::Value> ToJSON(const TaskContextItem& item);
base::Result<jsonio::Value> ToJSON(const TaskContextPage& page);
jsonio::Value ToJSON(const TaskContextConsumerResource& consumer);
jsonio::Value ToJSON(const UntrustedAgentContent& content);

}  // namespace task
