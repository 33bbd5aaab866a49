#pragma once
/// Memory of large buffers.

#include <cstddef>

namespace yav {

/// Asks the system to back the whole 2 MiB pages inside [p, p + n) with huge
/// pages. Each page of a large buffer costs a page fault on first touch, which
/// is most of the time of filling it; huge pages, where the system allows
/// them, cut that count by a factor of 512. Only a hint: nothing changes for
/// buffers under 2 MiB, where the system declines, or on systems without
/// the hint (macOS).
void adviseHugePages(const void* p, std::size_t n);

}  // namespace yav
