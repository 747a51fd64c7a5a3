// Saves settings from outside the test process: a process whose end leaves
// what it held behind (a lock), whose reported outcome a power cut can then
// test, and which can race another saver.
//
//   settings_driver store|qsettings COUNT KEY TEXT
//
// Makes COUNT saves, each of the one key KEY, or KEY0, KEY1, ... with the texts
// TEXT0, TEXT1, ... when COUNT is more than 1: "store" through the program's
// own store, "qsettings" through a plain QSettings on the same file, as another
// program using Qt would. The file is the store's, under XDG_CONFIG_HOME.
// Starts after one byte (or end of input) arrives on stdin, so that two copies
// can be started together. The exit code is the number of saves that failed
// (at most 100), 101 on a usage error.

#include "settings_store.h"

#include <QCoreApplication>
#include <QSettings>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 5 || (std::strcmp(argv[1], "store") != 0 && std::strcmp(argv[1], "qsettings"))) {
        std::fprintf(stderr, "usage: settings_driver store|qsettings COUNT KEY TEXT\n");
        return 101;
    }
    const bool store = std::strcmp(argv[1], "store") == 0;
    const int count = std::atoi(argv[2]);
    const QString key = QString::fromLocal8Bit(argv[3]);
    const QString text = QString::fromLocal8Bit(argv[4]);

    char gate = 0;
    (void)!::read(STDIN_FILENO, &gate, 1);

    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const QString suffix = count > 1 ? QString::number(i) : QString();
        if (store) {
            settings::SettingsStore settings;
            settings.write(key + suffix, text + suffix);
            failures += settings.sync() ? 0 : 1;
        } else {
            QSettings settings(settings::SettingsStore().fileName(), QSettings::IniFormat);
            settings.setValue(key + suffix, text + suffix);
            settings.sync();
            failures += settings.status() == QSettings::NoError ? 0 : 1;
        }
    }
    return failures > 100 ? 100 : failures;
}
