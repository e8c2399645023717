// The JSON toolkit in one include: values, the strict reader, record decoding and record field
// tables, the writers and number formatting.
#pragma once

#include "jsonio/errors.h"
#include "jsonio/number.h"
#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "jsonio/record_fields.h"
#include "jsonio/value.h"
#include "jsonio/write.h"
