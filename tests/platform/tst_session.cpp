/*
 * Checks the environment and identity that must be in place before Qt creates its application
 * object. Each windowSystem row sets the platform and display variables, builds an argument vector
 * and passes a fake display probe to prepareSession, then compares the return value and the
 * resulting QT_QPA_PLATFORM. The other tests call setIdentity and read back RESOURCE_NAME and Qt's
 * static name properties. The process environment is shared by all rows and is not restored, so a
 * test has to set or unset whatever it depends on.
 */
#include "identity.h"
#include "session.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTest>

#include <optional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using Env = std::optional<QByteArray>;

// Keeps "unset" and "set but empty" apart: nullopt removes the variable, while Env("") leaves it
// present with no value.
void setOrUnset(const char* name, const Env& value)
{
    if (value) {
        qputenv(name, *value);
    } else {
        qunsetenv(name);
    }
}

// Asks whether the variable is set first, because qgetenv gives an empty array both for an unset
// variable and for an empty one.
Env current(const char* name)
{
    return qEnvironmentVariableIsSet(name) ? Env(qgetenv(name)) : std::nullopt;
}

} // namespace

// What the program sets before its application object exists.
class SessionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void windowSystem_data()
    {
        QTest::addColumn<Env>("platformBefore");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Env>("display");
        QTest::addColumn<Env>("wayland");
        QTest::addColumn<bool>("starts");
        QTest::addColumn<Env>("platformAfter");

        // An unset Env as platformAfter means the variable must still be absent after the call.
        const Env unset;
        const Env x11(":1");
        const Env wayland("wayland-1");
        const Env both("xcb;wayland");
        const QStringList none;
        QTest::newRow("X display: X11, then Wayland")
            << unset << none << x11 << unset << true << both;
        QTest::newRow("X and Wayland: X11 first")
            << unset << none << x11 << wayland << true << both;
        QTest::newRow("Wayland alone: X never tried")
            << unset << none << unset << wayland << true << Env("wayland");
        QTest::newRow("-display names an X display")
            << unset << QStringList{u"-display"_s, u":1"_s} << unset << unset << true << both;
        QTest::newRow("--display too")
            << unset << QStringList{u"--display"_s, u":1"_s} << unset << wayland << true << both;
        QTest::newRow("no display: refused") << unset << none << unset << unset << false << unset;
        QTest::newRow("empty ones count as unset")
            << Env("") << none << Env("") << Env("") << false << Env("");
        QTest::newRow("-display without a name is none")
            << unset << QStringList{u"-display"_s} << unset << unset << false << unset;
        // A platform the user or a test chose is Qt's to deal with.
        QTest::newRow("the user's Wayland wins")
            << Env("wayland") << none << x11 << wayland << true << Env("wayland");
        QTest::newRow("the user's list wins")
            << Env("wayland;xcb") << none << x11 << unset << true << Env("wayland;xcb");
        QTest::newRow("the user's offscreen with no display")
            << Env("offscreen") << none << unset << unset << true << Env("offscreen");
        // The choice stays in the arguments, which QGuiApplication parses itself, so the variable
        // is expected to remain unset.
        QTest::newRow("-platform with no display")
            << unset << QStringList{u"-platform"_s, u"offscreen"_s} << unset << unset << true
            << unset;
        QTest::newRow("--platform after other arguments")
            << unset << QStringList{u"-reverse"_s, u"--platform"_s, u"wayland"_s} << x11 << unset
            << true << unset;
        // An option in last place has no value to take, so it is ignored and DISPLAY decides: ":1"
        // gives "xcb;wayland".
        QTest::newRow("-platform without a name is none")
            << unset << QStringList{u"-platform"_s} << x11 << unset << true << both;
        // Named but not there ("gone" here): tried first, so that one line
        // says so instead of Qt's abort.
        const Env xGone(":gone");
        const Env waylandGone("wayland-gone");
        QTest::newRow("X gone, Wayland there: Wayland")
            << unset << none << xGone << wayland << true << Env("wayland");
        QTest::newRow("X gone alone: refused") << unset << none << xGone << unset << false << unset;
        // The argument overrides DISPLAY: ":1" would answer, yet there is no falling back to it.
        QTest::newRow("-display gone: refused")
            << unset << QStringList{u"-display"_s, u":gone"_s} << x11 << unset << false << unset;
        QTest::newRow("Wayland gone: refused")
            << unset << none << unset << waylandGone << false << unset;
        QTest::newRow("both gone: refused")
            << unset << none << xGone << waylandGone << false << unset;
        // Wayland stays in the list although its name is gone; an X display that answers settles
        // the result.
        QTest::newRow("X there, Wayland gone: X11 first")
            << unset << none << x11 << waylandGone << true << both;
        QTest::newRow("the user's platform: nothing tried")
            << Env("xcb") << none << xGone << unset << true << Env("xcb");
    }

    void windowSystem()
    {
        QFETCH(Env, platformBefore);
        QFETCH(QStringList, arguments);
        QFETCH(Env, display);
        QFETCH(Env, wayland);
        QFETCH(bool, starts);
        QFETCH(Env, platformAfter);

        // All three variables are written for every row, since the previous row's values, and what
        // prepareSession set, are still in the environment.
        setOrUnset("QT_QPA_PLATFORM", platformBefore);
        setOrUnset("DISPLAY", display);
        setOrUnset("WAYLAND_DISPLAY", wayland);
        // Owns the characters that argv points into, so it has to outlive the call and stay
        // unchanged once the pointers are taken.
        std::vector<QByteArray> bytes{"tapstash"};
        for (const QString& argument : arguments) {
            bytes.push_back(argument.toLocal8Bit());
        }
        std::vector<const char*> argv;
        for (const QByteArray& argument : bytes) {
            argv.push_back(argument.constData());
        }
        // The terminating null is not counted in argc: "-display :1" gives argc 3 and four
        // pointers.
        argv.push_back(nullptr);
        QStringList tried;
        // Replaces a real connection attempt, so no display server is needed; it also records what
        // was tried.
        const auto probe = [&tried](platform::DisplayKind kind,
                                    const std::string& name) -> std::optional<std::string> {
            tried << (kind == platform::DisplayKind::X11 ? u"x11 "_s : u"wayland "_s) +
                         QString::fromStdString(name);
            // A returned string is the failure's text; nullopt means the display answered.
            return name.find("gone") != std::string::npos ? std::optional<std::string>("gone")
                                                          : std::nullopt;
        };
        QCOMPARE(platform::prepareSession(int(bytes.size()), argv.data(), "tapstash", probe),
                 starts);
        // In the refused rows this equals platformBefore: a refusal leaves the variable as it was.
        QCOMPARE(current("QT_QPA_PLATFORM"), platformAfter);
        // A platform the user chose is Qt's to open.
        if (!platformBefore.value_or(QByteArray()).isEmpty()) {
            // An empty platformBefore skips this check, as it counts as no choice.
            QCOMPARE(tried, QStringList());
        }
    }

    void instance_data()
    {
        QTest::addColumn<Env>("before");
        QTest::addColumn<QByteArray>("after");
        const QByteArray id(platform::kDesktopId);
        QTest::newRow("unset: the desktop ID") << Env() << id;
        QTest::newRow("empty counts as unset") << Env("") << id;
        QTest::newRow("the user's wins") << Env("mine") << QByteArray("mine");
    }

    void instance()
    {
        QFETCH(Env, before);
        QFETCH(QByteArray, after);
        setOrUnset("RESOURCE_NAME", before);
        platform::setIdentity();
        QCOMPARE(qgetenv("RESOURCE_NAME"), after);
    }

    // The class of the windows under X11 and the app ID under Wayland.
    void identity()
    {
        // Works without an application object because both Qt properties are static.
        platform::setIdentity();
        QCOMPARE(QCoreApplication::applicationName(), QString::fromLatin1(platform::kDesktopId));
        QCOMPARE(QGuiApplication::desktopFileName(), QString::fromLatin1(platform::kDesktopId));
    }
};

// No application object is created here; QTEST_MAIN would construct one, and so choose a platform,
// before any row could set the environment.
QTEST_APPLESS_MAIN(SessionTest)
#include "tst_session.moc"
