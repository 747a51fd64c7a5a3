/*
 * Checks the About window from outside: its flags and geometry, its labels and fonts, its keys and
 * focus, what closing does to it, and what a screen reader is told. Each test builds its own form
 * and finds the controls by object name, so renaming one breaks the tests. The slots ending in
 * _data supply the rows for the test of the same name, which runs once per row. Expected places
 * are written in twips and go through the program's own conversion, so they hold at any DPI.
 */
#include "about_form.h"
#include "layout_checks.h"
#include "twips.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

namespace {

// At 96 DPI a pixel is 15 twips, so 5145 gives 343.
int px(int twips)
{
    return platform::twipsToPixels(twips, platform::logicalDpi());
}

// Gives null when no child has both this name and this type. Most callers use the result
// unchecked, so a missing control would crash the test rather than fail it.
template <typename T> T* child(const AboutForm& form, const char* name)
{
    return form.findChild<T*>(QString::fromLatin1(name));
}

} // namespace

// Qt Test runs these private slots in the order they are declared and pairs each _data slot with
// its test by name.
class AboutFormTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void window();
    void controlPlaces_data();
    void controlPlaces();
    void controlsFit();
    void labels_data();
    void labels();
    void titleFont();
    void focusOnCloseWhenShown();
    void keys_data();
    void keys();
    void closeHidesButCloseBoxDestroys();
    void accessibleNames_data();
    void accessibleNames();
};

void AboutFormTest::window()
{
    AboutForm form;
    QCOMPARE(form.objectName(), QStringLiteral("AboutForm"));
    QCOMPARE(form.windowTitle(), QStringLiteral("About Tapstash"));
    QVERIFY(form.isWindow());
    QVERIFY(form.parentWidget() == nullptr);
    // A form on the stack, as here, must therefore not be closed with close(), which would
    // schedule its deletion; the tests that need a form destroyed build it on the heap.
    QVERIFY(form.testAttribute(Qt::WA_DeleteOnClose));
    const Qt::WindowFlags flags = form.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
    QVERIFY(!flags.testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(form.pos(), QPoint(px(5145), px(5325)));
    QCOMPARE(form.size(), QSize(px(4590), px(3180)));
    // Equal minimum and maximum sizes would make the window fixed, so this checks that it can be
    // resized.
    QVERIFY(form.minimumSize() != form.maximumSize());
    // A layout would move the controls on a resize, which controlPlaces rules out.
    QVERIFY(form.layout() == nullptr);
}

void AboutFormTest::controlPlaces_data()
{
    QTest::addColumn<QString>("name");
    // The QRect only carries four twips values. Each is converted by itself, width and height
    // included, because QRect's right() and bottom() lie one unit short of the edge.
    QTest::addColumn<QRect>("twips");
    QTest::newRow("Label1") << "Label1" << QRect(840, 120, 3375, 255);
    QTest::newRow("Label2") << "Label2" << QRect(120, 720, 3975, 255);
    QTest::newRow("Label3") << "Label3" << QRect(120, 1200, 4095, 255);
    QTest::newRow("CloseButton") << "CloseButton" << QRect(1800, 2400, 975, 615);
}

void AboutFormTest::controlPlaces()
{
    QFETCH(QString, name);
    QFETCH(QRect, twips);
    AboutForm form;
    auto* control = form.findChild<QWidget*>(name);
    QVERIFY(control != nullptr);
    const QRect expected(px(twips.left()), px(twips.top()), px(twips.width()), px(twips.height()));
    QCOMPARE(control->geometry(), expected);

    // The controls stay where they are when the window is resized.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Asks for twice the first size, then for a quarter of that: at 96 DPI a width of 306 goes to
    // 612 and then 153. The button spans 120 to 185, so even a control that no longer fits must
    // not move.
    form.resize(form.width() * 2, form.height() * 2);
    // Lets the resize events be delivered, so that any code reacting to them has run before the
    // geometry is compared.
    QCoreApplication::processEvents();
    QCOMPARE(control->geometry(), expected);
    form.resize(form.width() / 4, form.height() / 4);
    QCoreApplication::processEvents();
    QCOMPARE(control->geometry(), expected);
}

// Inside the window, apart, and each caption whole in its own font.
void AboutFormTest::controlsFit()
{
    const AboutForm form;
    layout::verifyControlsFit(&form);
}

void AboutFormTest::labels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::newRow("Label1") << "Label1"
                            << "Tapstash (Release R03)";
    // An empty text tells labels() to ask only that the label is not blank; accessibleNames checks
    // what a screen reader gets for it.
    QTest::newRow("Label2") << "Label2" << QString(); // the notice's wording is ours
    QTest::newRow("Label3") << "Label3"
                            << "Quickly add bookmarks to Netscape 2.0 or above";
}

void AboutFormTest::labels()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    AboutForm form;
    auto* label = form.findChild<QLabel*>(name);
    QVERIFY(label != nullptr);
    if (text.isEmpty()) {
        QVERIFY(!label->text().trimmed().isEmpty());
    } else {
        QCOMPARE(label->text(), text);
    }
    QVERIFY(!label->text().contains(QLatin1Char('\n')));
    // As plain text, a caption is never taken for markup.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->focusPolicy(), Qt::NoFocus);
    QVERIFY(!label->wordWrap());
    // Measured in the label's own font, since the title is bold and so wider than the others. With
    // no word wrap and no line break, a caption wider than its label would be cut off.
    const QFontMetrics metrics(label->font());
    QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->contentsRect().width(),
             qPrintable(QStringLiteral("%1 px of text in %2 px")
                            .arg(metrics.horizontalAdvance(label->text()))
                            .arg(label->contentsRect().width())));
    QVERIFY(metrics.height() <= label->contentsRect().height());
}

void AboutFormTest::titleFont()
{
    AboutForm form;
    const QFont title = child<QLabel>(form, "Label1")->font();
    QVERIFY(title.bold());
    QVERIFY(title.underline());
    // pointSizeF() is -1 for a font sized in pixels, so this also requires a size in points.
    QCOMPARE(title.pointSizeF(), 8.25);
    QCOMPARE(title.styleHint(), QFont::SansSerif);
    for (const char* name : {"Label2", "Label3"}) {
        const QFont plain = child<QLabel>(form, name)->font();
        QVERIFY2(!plain.bold() && !plain.underline(), name);
    }
}

void AboutFormTest::focusOnCloseWhenShown()
{
    AboutForm form;
    auto* close = child<QPushButton>(form, "CloseButton");
    QWidget mainWindow; // stands in for the window that opens it
    mainWindow.setObjectName(QStringLiteral("MainWindow"));
    // The second pass shows the same form again after its button has hidden it, so the focus has
    // to return to the button each time, not just after construction.
    for (const char* showing : {"first showing", "shown again after Close"}) {
        mainWindow.show();
        // Activating the other window first takes the focus away from the form, so the check below
        // cannot pass on focus left over from before.
        mainWindow.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&mainWindow));
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QVERIFY2(QApplication::focusWidget() == close, showing);
        close->click();
        QVERIFY(form.isHidden());
    }
}

void AboutFormTest::keys_data()
{
    // Whether the key goes to the Close button or to the form itself; the form has to answer
    // Return and Enter in both cases.
    QTest::addColumn<bool>("toButton");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("visibleAfter");
    const int none = Qt::NoModifier;
    // The Enter key of the number pad arrives with this modifier, and the rows send it the same
    // way.
    const int keypad = Qt::KeypadModifier;
    QTest::newRow("Return on the button") << true << int(Qt::Key_Return) << none << false;
    QTest::newRow("Enter on the button") << true << int(Qt::Key_Enter) << keypad << false;
    QTest::newRow("Return on the window") << false << int(Qt::Key_Return) << none << false;
    QTest::newRow("Enter on the window") << false << int(Qt::Key_Enter) << keypad << false;
    QTest::newRow("Alt+C") << true << int(Qt::Key_C) << int(Qt::AltModifier) << false;
    // Esc must leave the window open, unlike in a QDialog, where it rejects the dialog.
    QTest::newRow("Esc on the button") << true << int(Qt::Key_Escape) << none << true;
    QTest::newRow("Esc on the window") << false << int(Qt::Key_Escape) << none << true;
    QTest::newRow("plain C") << true << int(Qt::Key_C) << none << true;
}

void AboutFormTest::keys()
{
    QFETCH(bool, toButton);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, visibleAfter);
    // On the heap and behind a QPointer, which turns null if the form is destroyed, so that the
    // end of the test can tell hidden from deleted.
    QPointer<AboutForm> form = new AboutForm;
    form->show();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form));
    QWidget* target = form.data();
    if (toButton) {
        target = child<QPushButton>(*form, "CloseButton");
    }
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    if (visibleAfter) {
        // An access key clicks after a short animation; a button that is not
        // down has no click on its way.
        QVERIFY(!child<QPushButton>(*form, "CloseButton")->isDown());
        QVERIFY(form->isVisible());
    } else {
        // Polls instead of checking once, because the click of an access key comes after a delay.
        QTRY_VERIFY(form->isHidden());
    }
    // A pending deleteLater() is carried out only here, since the event loops run within the test
    // leave it waiting. Without this line the check below would pass even if the key had scheduled
    // a deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!form.isNull()); // hidden, never destroyed by a key
    delete form;
}

void AboutFormTest::closeHidesButCloseBoxDestroys()
{
    QPointer<AboutForm> form = new AboutForm;
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    // First half: the button only hides the form, which survives the forced deferred deletes and
    // can be shown again.
    child<QPushButton>(*form, "CloseButton")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!form.isNull());
    QVERIFY(form->isHidden());

    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    // Second half: close() takes the path of the title bar's close box. With WA_DeleteOnClose it
    // schedules the deletion, which the next line carries out, so nothing is left to delete.
    QVERIFY(form->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(form.isNull());
}

// A screen reader reads the window's texts and its button's caption without
// the access key's "&".
void AboutFormTest::accessibleNames_data()
{
    QTest::addColumn<QString>("object");
    // Roles travel as int, so the rows and the comparison need no metatype for the enum.
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::newRow("window") << "AboutForm" << int(QAccessible::Window) << "About Tapstash";
    QTest::newRow("Label1") << "Label1" << int(QAccessible::StaticText) << "Tapstash (Release R03)";
    QTest::newRow("Label2") << "Label2" << int(QAccessible::StaticText)
                            << "\u00A9 Tapstash makers. Shareware: $5, please.";
    QTest::newRow("Label3") << "Label3" << int(QAccessible::StaticText)
                            << "Quickly add bookmarks to Netscape 2.0 or above";
    QTest::newRow("CloseButton") << "CloseButton" << int(QAccessible::PushButton) << "Close";
}

void AboutFormTest::accessibleNames()
{
    QFETCH(QString, object);
    QFETCH(int, role);
    QFETCH(QString, name);
    AboutForm form;
    // findChild searches only below the form, so the row for the window itself has to be matched
    // by name first.
    QWidget* widget = object == form.objectName() ? &form : form.findChild<QWidget*>(object);
    QVERIFY(widget != nullptr);
    // Qt keeps the interface in its own cache and owns it; it must not be deleted here.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(iface != nullptr);
    QCOMPARE(int(iface->role()), role);
    QCOMPARE(iface->text(QAccessible::Name), name);
}

// Supplies main() with the application object that widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(AboutFormTest)
#include "tst_about_form.moc"
