// Counting and failing allocations in the IO test binary. The binary is linked with --wrap for the
// C allocation calls, so these hooks see every such call made from its own objects (the driver's
// among them), and it replaces operator new, so they see every C++ allocation in the process.
#pragma once

#include <cstddef>

std::size_t AllocationCount();
void ResetAllocationCount();
// The next calloc made from this binary's objects returns null, as when memory is exhausted.
void FailNextCalloc();
