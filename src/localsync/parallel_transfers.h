// Several transfers of one step at once: the blob downloads of a pull and the blob uploads of a
// publish. Each transfer is still one whole exchange with its own checks; only their order in
// time changes, so what a step journals before and after its transfers stays as it was.
#pragma once

#include <cstddef>
#include <functional>

#include "apiclient/transport.h"
#include "base/context.h"
#include "base/result.h"

namespace localsync {

// How many transfers of one step run at once; no more than the transport keeps connections for.
inline constexpr std::size_t kParallelTransfers = 6;
static_assert(kParallelTransfers <= apiclient::kConnectionPoolSize);

// One transfer, by its index; it runs under `ctx`, which is cancelled once another has failed.
using TransferFunc = std::function<base::Status(const base::Context& ctx, std::size_t index)>;

// Runs transfers 0 to count - 1, at most `limit` at once, on the calling thread and threads of
// this call's own, all joined before it returns. The first failure is the answer, as it would
// have been one after another: no transfer starts after it, and the ones running see their
// context cancelled and are waited for, their own failures not reported. `transfer` must be safe
// to call from several threads at once.
base::Status RunTransfers(const base::Context& ctx, std::size_t count, std::size_t limit, const TransferFunc& transfer);

}  // namespace localsync
