// The three standard descriptors (0 input, 1 output, 2 error).
//
// A process started with one of them closed would hand that number to the
// next file or socket it opens, and a later write to "standard error" would
// land in a store file or on the network. The library set-up therefore makes
// sure all three are open before it opens anything. Reentrant; no logging.
#pragma once

namespace platform {

// Opens /dev/null (read-write) on each of descriptors 0, 1 and 2 that is
// closed; open ones are left alone. True when all three are open afterwards.
bool ensureStandardDescriptorsOpen() noexcept;

}  // namespace platform
