// The platform is chosen by the compiler's target, so one build reports one platform.
#include "buildinfo/buildinfo.h"

namespace buildinfo {
namespace {

#if defined(_WIN32)
constexpr std::string_view kLabel = "Windows";
#define MORVANE_OS_NAME "windows"
#elif defined(__linux__)
constexpr std::string_view kLabel = "Linux";
#define MORVANE_OS_NAME "linux"
#else
#error "unsupported operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define MORVANE_ARCH_NAME "amd64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define MORVANE_ARCH_NAME "arm64"
#else
#error "unsupported processor architecture"
#endif

constexpr std::string_view kName = MORVANE_OS_NAME "-" MORVANE_ARCH_NAME;

}  // namespace

std::string_view PlatformLabel() { return kLabel; }

std::string_view PlatformName() { return kName; }

}  // namespace buildinfo
