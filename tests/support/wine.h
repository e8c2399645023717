// Skipping what Wine cannot show. Such a test stays in the suite for a run on Windows itself.
#pragma once

#include <gtest/gtest.h>

#include "platform/wine.h"

// Skips the running test under Wine, naming what Wine cannot do, e.g.
//   SKIP_UNDER_WINE("make a symbolic link");
#define SKIP_UNDER_WINE(what)                                      \
  if (const auto wine_version = ::platform::WineVersion())         \
  GTEST_SKIP() << "Wine " << *wine_version << " cannot " << (what)
