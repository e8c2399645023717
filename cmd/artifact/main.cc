// Entry of the main program: an MCP server for a desktop host, or the command line. The text for a
// person goes through the platform's text streams (a Windows console shows it as meant); the MCP
// server writes its protocol bytes to standard output itself.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "platform/program_entry.h"
#include "platform/stdio.h"
#include "shipped/notifier_digest.h"
#include "startup/entry.h"

// The descriptors this program raises its limit towards: the launch endpoint at its most and
// the reserve it leaves the tools need far fewer, and programs it starts, which inherit the limit,
// keep one they are used to.
constexpr std::size_t kDescriptorsWanted = 4096;
// A file's bytes, a blob in flight or a large answer: blocks this large go back to the system when
// freed. Smaller ones (most files, every record) are reused from the heap until the process idles.
constexpr std::size_t kLargeBlockBytes = std::size_t{1} << 20;

int ProgramMain(std::vector<std::string> args) {
  platform::ReturnLargeBlocksWhenFreed(kLargeBlockBytes);
  // A low soft limit (the hard one is often far higher) would leave the endpoint and the tools
  // little room: raised before anything is opened.
  platform::RaiseDescriptorLimit(kDescriptorsWanted);
  // A host that goes away must not kill the process in the middle of a write.
  // Without it the program still runs; a broken pipe then ends it as it would any program.
  base::ConsumeError(platform::IgnoreBrokenPipe());
  auto interrupt = platform::InterruptContext::Start(base::Context::Background());
  if (!interrupt.ok()) {
    platform::TextStderr() << interrupt.error().message() << "\n";
    return 2;
  }
  return startup::Main((*interrupt)->context(), args, platform::TextStdout(), platform::TextStderr(),
                       platform::ProcessEnvLookup(), shipped::kNotifierSHA256);
}
