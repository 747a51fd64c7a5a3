#include "session.h"

#include "command_line.h"
#include "identity.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdio>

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

} // namespace

bool prepareSession(int argc, const char* const* argv, const char* program)
{
    // Qt treats an empty value as unset too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        !cli::qtOptionValue(argc, argv, "platform")) {
        const bool x11 =
            !qEnvironmentVariableIsEmpty("DISPLAY") || cli::qtOptionValue(argc, argv, "display");
        if (!x11 && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
            std::fprintf(stderr,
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
