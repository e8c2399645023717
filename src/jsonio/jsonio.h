// The JSON toolkit in one include: values, the strict reader, record decoding, the writers and
// number formatting.
#pragma once

#include "jsonio/errors.h"
#include "jsonio/number.h"
#include "jsonio/object_reader.h"
#include "jsonio/read.h"
#include "jsonio/value.h"
#include "jsonio/write.h"
