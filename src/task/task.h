// The task model and the Task API's wire side in one include: the records and vocabularies,
// the strict decoders, the request builder, the answer checks of every Task API operation, the
// task context feed, task updates and their bundles, and the canonical time zones.
#pragma once

#include "task/answers.h"
#include "task/bundle_manifest.h"
#include "task/context.h"
#include "task/context_records.h"
#include "task/inputs.h"
#include "task/record_json.h"
#include "task/records.h"
#include "task/requests.h"
#include "task/resource.h"
#include "task/timezones.h"
#include "task/updates.h"
#include "task/vocabulary.h"
#include "task/wire.h"
