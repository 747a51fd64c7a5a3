#include "session.h"

#include "identity.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// The application as a screen reader meets it, under its own name rather
// than the desktop ID.
class AnnouncedApplication final : public QAccessibleApplication {
public:
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name ? QString::fromLatin1(kAnnouncedName)
                                      : QAccessibleApplication::text(t);
    }
};

QAccessibleInterface* announcedApplication(const QString&, QObject* object)
{
    return object != nullptr && object == QCoreApplication::instance() ? new AnnouncedApplication
                                                                       : nullptr;
}

// Whether the command line holds Qt's option (-name or --name) with a value,
// read as Qt reads it: anywhere on the line.
bool hasQtOption(int argc, const char* const* argv, const char* name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        const char* argument = argv[i];
        if (std::strncmp(argument, "--", 2) == 0) {
            ++argument;
        }
        if (argument[0] == '-' && std::strcmp(argument + 1, name) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

bool prepareSession(int argc, const char* const* argv, const char* program)
{
    // Qt treats an empty value as unset too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !hasQtOption(argc, argv, "platform")) {
        const bool x11 =
            !qEnvironmentVariableIsEmpty("DISPLAY") || hasQtOption(argc, argv, "display");
        if (!x11 && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
            (void)std::fprintf(stderr,
                               "%s: no display to open a window on: neither DISPLAY nor "
                               "WAYLAND_DISPLAY is set\n",
                               program);
            return false;
        }
        qputenv("QT_QPA_PLATFORM", x11 ? "xcb;wayland" : "wayland");
    }
    setIdentity();
    return true;
}

void setIdentity()
{
    if (qEnvironmentVariableIsEmpty("RESOURCE_NAME")) {
        qputenv("RESOURCE_NAME", kDesktopId);
    }
    QCoreApplication::setApplicationName(QString::fromLatin1(kDesktopId));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopId));
    QAccessible::installFactory(announcedApplication);
}

} // namespace platform
