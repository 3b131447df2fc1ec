// How the process's allocator hands freed memory back to the system.
#pragma once

namespace mox::platform {

// From now on, blocks of 256 KiB or more are mapped on their own and
// returned to the system as soon as they are freed. Without this, glibc
// raises that threshold after the first such block is freed and keeps later
// ones in its per-thread arenas, so that a process whose threads handle many
// large messages holds the peak of all of them for good. Elsewhere the
// allocator already returns large blocks, and this does nothing.
void return_large_blocks_promptly();

}  // namespace mox::platform
