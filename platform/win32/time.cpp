#include <windows.h>

#include "platform/fault.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kTicksPerSecond = 10000000;  // of 100 ns
constexpr std::uint64_t kTicksFrom1601To1970 = 116444736000000000;

// The shipped 32-bit program links no runtime library, whose __udivdi3 a 64-bit division calls:
// there the quotient comes from two 32-bit divisions, the second of the remainder and the low half.
std::uint64_t ToSeconds(std::uint64_t ticks) {
#if defined(__i386__)
  const std::uint32_t high = static_cast<std::uint32_t>(ticks >> 32);
  std::uint32_t low = static_cast<std::uint32_t>(ticks);
  std::uint32_t remainder = high % kTicksPerSecond;
  const std::uint32_t divisor = kTicksPerSecond;
  __asm__("divl %2" : "+a"(low), "+d"(remainder) : "r"(divisor) : "cc");
  return (static_cast<std::uint64_t>(high / kTicksPerSecond) << 32) | low;
#else
  return ticks / kTicksPerSecond;
#endif
}

}  // namespace

int OsGetTime(std::uint64_t* seconds) {
  OS_FAULT_POINT(OsCall::GetTime);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  *seconds = ticks > kTicksFrom1601To1970 ? ToSeconds(ticks - kTicksFrom1601To1970) : 0;
  return 0;
}
