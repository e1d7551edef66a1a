// A little memory set aside at start, given back the first time an
// allocation fails: so that what follows the failure (the exception thrown
// for it, the unwinding, the lines still owed and the message) has memory
// to run in, even when the limit leaves nothing else.
#pragma once

namespace diag {

// Takes the reserve and installs the handler that gives it back; false
// when there is not even that much memory (the caller reports it without
// allocating).  Called once, before anything else allocates.
bool hold_memory_reserve();

}  // namespace diag
