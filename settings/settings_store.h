#pragma once

// The per-user settings store: texts read and written by key. What the texts
// mean is option_texts'.

#include "option_texts.h"

#include <QHash>
#include <QSettings>
#include <QString>

#include <memory>

namespace settings {

// INI file $XDG_CONFIG_HOME/Tapstash/Tapstash.ini; keys sit under [General].
// Only the user's own file is read: no system-wide fallback files. Anything but
// a plain file at that path (a FIFO, a folder; links are followed) is never
// opened: it reads as the fallbacks and cannot be saved to.
class SettingsStore {
public:
    SettingsStore();
    ~SettingsStore();

    // The stored text, or fallback only when the key is absent. A present
    // empty value is an empty text. Values a hand edit turned into something
    // else still come back as text: an unquoted comma list is joined with
    // ", " (the separator the file itself uses between list items), a byte
    // array is read as UTF-8, a value with no text form (say @Rect) is "".
    QString read(const QString& key, const QString& fallback) const;
    // The setting's text, or its own fallback.
    QString read(const Setting& setting) const;
    void write(const QString& key, const QString& text);

    // Writes pending changes; false when the file could not be written, and
    // then the earlier file is left as it was. Takes the file's lock (the one
    // QSettings takes, "Tapstash.ini.lock") once, waiting at most
    // bookmarks::kLockWaitMs (the core's bound), and holds it while QSettings
    // saves the texts over a copy of the file under one name beside it (beside
    // a link's target), ".Tapstash.ini.new", which is read back, flushed and
    // renamed over the file; the folder is flushed after the lock is let go.
    // What a killed save left under that name goes at the next save. A save
    // that cannot be checked has failed.
    bool sync();
    QString fileName() const;

private:
    bool openSettings();

    QString m_path;
    // Only once the path names a plain file or nothing. Only read, never written.
    std::unique_ptr<QSettings> m_settings;
    // Texts written since the last good sync, to check the saved file against.
    QHash<QString, QString> m_written;
};

} // namespace settings
