#pragma once

// The one bound on a wait for a lock, shared by the core and the settings store: a
// peer that never lets go costs the window at most this long per wait, never a freeze.

namespace bookmarks {

inline constexpr int kLockWaitMs = 5000;

} // namespace bookmarks
