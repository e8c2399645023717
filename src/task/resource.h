// Decoding and rules of the two records every Task API answer carries: a task and a task output.
// Fields are decoded in wire order through the records' field tables (record_json.h) and the
// first failing field's error is returned (a value outside a vocabulary breaks its record there);
// then the assembled record must pass its rule.
#pragma once

#include <optional>

#include "base/result.h"
#include "jsonio/value.h"
#include "task/records.h"
#include "task/wire.h"

namespace task {

// An exact object with the 15 task keys; "invalid Task API object", a field decoder's error or
// "invalid Task resource".
base::Result<TaskResource> DecodeTaskAPIResource(const jsonio::Value& raw);
// The task fields of an object already split (so a wider object, such as an inbox row, can carry
// them); a field decoder's error or "invalid Task resource".
base::Result<TaskResource> DecodeTaskAPIResourceObject(const ExactObject& object);
// Null is absent; else exactly {user_id, display_name}.
base::Result<std::optional<TaskOwnerResource>> DecodeTaskAPIOwner(const jsonio::Value& raw);

// An exact object with the 11 output keys; "invalid Task API object", a field decoder's error,
// "invalid Task output preview" or "invalid Task output resource".
base::Result<TaskOutputResource> DecodeTaskAPIOutput(const jsonio::Value& raw);
// Null is absent; else exactly the 5 decision keys.
base::Result<std::optional<TaskOutputDecisionResource>> DecodeTaskAPIOutputDecision(const jsonio::Value& raw);

bool ValidTaskResource(const TaskResource& task);
bool ValidTaskOutputResource(const TaskOutputResource& output);

}  // namespace task
