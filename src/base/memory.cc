/*
 * Rounds a buffer inward to 2 MiB boundaries and gives the kernel just the part made of whole huge
 * pages.
 */
#include "base/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace yav {

void adviseHugePages([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#ifdef MADV_HUGEPAGE  // Linux only
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  auto begin = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t last = (begin + n) & ~(kHuge - 1);
  // When no whole page fits, `last` can lie below `first`.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace yav
