#include "accessible_factory.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QString>
#include <QWidget>

namespace platform {

namespace {

QHash<QString, AccessibleMaker>& makers()
{
    static QHash<QString, AccessibleMaker> byClass;
    return byClass;
}

// Qt asks for each class of the object in turn, the object's own first.
QAccessibleInterface* programInterface(const QString& className, QObject* object)
{
    const auto found = makers().constFind(className);
    return object != nullptr && found != makers().cend() ? (*found)(object) : nullptr;
}

} // namespace

void installAccessible(const char* className, AccessibleMaker make)
{
    // The factory installed last is asked first: Qt's own for its widgets
    // comes with the application object, which may have come since.
    QAccessible::removeFactory(programInterface);
    QAccessible::installFactory(programInterface);
    const QString name = QString::fromLatin1(className);
    if (!makers().contains(name)) {
        makers().insert(name, make);
    }
}

QAccessibleInterface* accessibleWindow(QObject* object)
{
    return object->isWidgetType()
               ? new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window)
               : nullptr;
}

} // namespace platform
