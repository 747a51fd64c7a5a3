#include "session.h"

#include "identity.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QCoreApplication>
#include <QGuiApplication>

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

void prepareSession()
{
    // Qt treats an empty value as unset too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "xcb;wayland");
    }
    setIdentity();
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
