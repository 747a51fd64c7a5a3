#include "identity.h"
#include "session.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTest>

#include <optional>

namespace {

void setOrUnset(const char* name, const std::optional<QByteArray>& value)
{
    if (value) {
        qputenv(name, *value);
    } else {
        qunsetenv(name);
    }
}

} // namespace

// What the program sets before its application object exists.
class SessionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void platformAndInstance_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("platformBefore");
        QTest::addColumn<QByteArray>("platformAfter");
        QTest::addColumn<std::optional<QByteArray>>("resourceBefore");
        QTest::addColumn<QByteArray>("resourceAfter");

        const QByteArray id(platform::kDesktopId);
        const std::optional<QByteArray> unset;
        QTest::newRow("nothing set: X11, then Wayland")
            << unset << QByteArray("xcb;wayland") << unset << id;
        QTest::newRow("set but empty counts as unset")
            << std::optional<QByteArray>("") << QByteArray("xcb;wayland")
            << std::optional<QByteArray>("") << id;
        QTest::newRow("the user's Wayland wins")
            << std::optional<QByteArray>("wayland") << QByteArray("wayland")
            << std::optional<QByteArray>("mine") << QByteArray("mine");
        QTest::newRow("the user's list wins")
            << std::optional<QByteArray>("wayland;xcb") << QByteArray("wayland;xcb") << unset << id;
    }

    void platformAndInstance()
    {
        QFETCH(std::optional<QByteArray>, platformBefore);
        QFETCH(QByteArray, platformAfter);
        QFETCH(std::optional<QByteArray>, resourceBefore);
        QFETCH(QByteArray, resourceAfter);

        setOrUnset("QT_QPA_PLATFORM", platformBefore);
        setOrUnset("RESOURCE_NAME", resourceBefore);
        platform::prepareSession();
        QCOMPARE(qgetenv("QT_QPA_PLATFORM"), platformAfter);
        QCOMPARE(qgetenv("RESOURCE_NAME"), resourceAfter);
    }

    // The class of the windows under X11 and the app ID under Wayland.
    void identity()
    {
        platform::prepareSession();
        QCOMPARE(QCoreApplication::applicationName(), QString::fromLatin1(platform::kDesktopId));
        QCOMPARE(QGuiApplication::desktopFileName(), QString::fromLatin1(platform::kDesktopId));
    }
};

QTEST_APPLESS_MAIN(SessionTest)
#include "tst_session.moc"
