// The process's one real clock.
#include "base/clock.h"

namespace base {

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace base
