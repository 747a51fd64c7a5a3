#pragma once

// The one choice an add takes besides its texts, on its own so that the settings'
// words for it need not include the add.

namespace bookmarks {

// The backup copy before an add: before the first add of a run ("Backup Once"),
// before every add ("Backup Always"), or none ("Backup Never").
enum class BackupPolicy { Once, Always, Never };

} // namespace bookmarks
