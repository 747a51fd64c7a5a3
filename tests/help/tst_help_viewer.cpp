/*
 * Drives a HelpViewer with small help files written to a temporary folder and checks what a reader
 * sees: text, title, scroll position, keyboard focus and the accessible tree. Each test writes its
 * page, builds a viewer on the stack, calls showFile() and then looks at the viewer's page().
 * Tests with a _data partner run once per row, so the rows hold the cases and the test body the
 * checks. Tests that press keys first wait until the window is active, since focus is not there
 * before that.
 */
#include "help_viewer.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>

// Qt Test calls the private slots itself, running init() before every test row, while write()
// stays outside the slots so that it is not taken for a test.
class HelpViewerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void rendersFile_data();
    void rendersFile();
    void unreadableFileReportedLiterally_data();
    void unreadableFileReportedLiterally();
    void linksStayInThePage();
    void linksByKeyboard();
    void screenReaderView();
    void keys_data();
    void keys();

private:
    // Returns the full path of the new file, or an empty string when it could not be opened or
    // took fewer bytes than given.
    QString write(const QString& name, const QByteArray& bytes);
    // The folder of the current row; it deletes itself and its files when replaced or destroyed,
    // so no page outlives its row.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// A failed check here makes Qt Test skip the test body, so the tests can use m_dir without looking
// at it again.
void HelpViewerTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString HelpViewerTest::write(const QString& name, const QByteArray& bytes)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    // The bytes may still sit in the buffer after write(); the file closes as the function
    // returns, so a viewer opened next reads them all.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return {};
    }
    return path;
}

// Each row pairs a file with text that must appear once rendered and with raw markup that must
// not. In the first row "&amp;" has to come out as a plain "&".
void HelpViewerTest::rendersFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("notShown");
    QTest::newRow("html")
        << "tapstash.hlp"
        << QByteArray(
               "<html><body><h1>Adding</h1><p>Press <b>Enter</b> &amp; go.</p></body></html>")
        << QStringList{QStringLiteral("Adding"), QStringLiteral("Press Enter & go.")}
        << QStringList{QStringLiteral("<h1>"), QStringLiteral("<b>"), QStringLiteral("&amp;")};
    QTest::newRow("markdown") << "guide.md" << QByteArray("# Adding\n\nPress **Enter** now.\n")
                              << QStringList{QStringLiteral("Adding"),
                                             QStringLiteral("Press Enter now.")}
                              << QStringList{QStringLiteral("#"), QStringLiteral("**")};
    // The bytes c3 a9 are one letter in UTF-8. Read as Latin-1 they would become two, and the
    // expected text would not be found.
    QTest::newRow("utf-8 text") << "notes.hlp" << QByteArray("<p>Caf\xc3\xa9 \xe2\x80\x94 ok</p>")
                                << QStringList{QString::fromUtf8("Caf\xc3\xa9 \xe2\x80\x94 ok")}
                                << QStringList{QStringLiteral("<p>")};
    // The name on disk becomes "<i>odd<_i>.hlp", and the title check then shows that its angle
    // brackets are kept as they are.
    QTest::newRow("markup in the file name")
        << "<i>odd</i>.hlp" << QByteArray("<p>Body</p>") << QStringList{QStringLiteral("Body")}
        << QStringList{};
}

void HelpViewerTest::rendersFile()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, notShown);
    // A file name may not hold a slash; keep the markup row's closing tag out of it.
    const QString path = write(QString(name).replace(QLatin1Char('/'), QLatin1Char('_')), content);
    QVERIFY(!path.isEmpty());

    HelpViewer viewer;
    viewer.showFile(path);
    QVERIFY(viewer.page()->isReadOnly());
    QCOMPARE(viewer.windowTitle(), QFileInfo(path).fileName() + QStringLiteral(" - Help"));
    // Plain text is taken from the parsed document, so a tag found here means the file was shown
    // as source instead of being rendered.
    const QString text = viewer.page()->toPlainText();
    for (const QString& part : shown) {
        QVERIFY2(text.contains(part), qPrintable(text));
    }
    for (const QString& part : notShown) {
        QVERIFY2(!text.contains(part), qPrintable(text));
    }
}

void HelpViewerTest::unreadableFileReportedLiterally_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "tapstash.hlp" << false << "No such file or directory";
    // The slash in "</b>" splits this into folders that are never created, so opening fails, and
    // the title is still built from the last part, "tapstash.hlp".
    QTest::newRow("markup in a missing path")
        << "<b>x</b>/tapstash.hlp" << false << "No such file or directory";
    // If the message were taken as HTML, this name would show as "a&b.hlp" and the comparison with
    // the literal path would fail.
    QTest::newRow("entity in a missing name")
        << "a&amp;b.hlp" << false << "No such file or directory";
    QTest::newRow("a folder") << "folder.hlp" << true << "";
}

void HelpViewerTest::unreadableFileReportedLiterally()
{
    QFETCH(QString, name);
    QFETCH(bool, isFolder);
    QFETCH(QString, reason);
    const QString path = m_dir->filePath(name);
    if (isFolder) {
        // The folder is really made, so this row tests a path that exists but is no file.
        QVERIFY(QDir().mkpath(path));
    }

    HelpViewer viewer;
    viewer.showFile(path);
    const QString text = viewer.page()->toPlainText();
    QVERIFY2(text.startsWith(QStringLiteral("The help file %1 could not be opened: ").arg(path)),
             qPrintable(text));
    QVERIFY(text.contains(reason));
    QVERIFY(viewer.page()->isReadOnly());
    QCOMPARE(viewer.windowTitle(), QFileInfo(path).fileName() + QStringLiteral(" - Help"));
}

void HelpViewerTest::linksStayInThePage()
{
    QString page = QStringLiteral("<p><a href=\"#end\">to the end</a></p>");
    // The lines make the page far taller than the 300 pixel window, so the end can only be reached
    // by scrolling.
    for (int i = 0; i < 200; ++i) {
        page += QStringLiteral("<p>line %1</p>").arg(i);
    }
    page += QStringLiteral("<p><a name=\"end\"></a>The end</p>");
    // This file exists beside the page, so the links to it could be loaded; the text staying the
    // same is not due to a missing target.
    const QString other = write(QStringLiteral("other.hlp"), "<p>Other page</p>");
    const QString path = write(QStringLiteral("tapstash.hlp"), page.toUtf8());

    HelpViewer viewer;
    viewer.resize(400, 300);
    viewer.showFile(path);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QTextBrowser* browser = viewer.page();
    const QString before = browser->toPlainText();

    for (const QUrl& url : {QUrl(QStringLiteral("https://example.invalid/page")),
                            QUrl::fromLocalFile(other), QUrl(QStringLiteral("other.hlp"))}) {
        // Emitting the signal runs whatever is connected to it, without having to find the link's
        // place on the screen.
        Q_EMIT browser->anchorClicked(url);
        QCOMPARE(browser->toPlainText(), before);
    }
    // Still at the top after the three outside links, so the movement checked next can only come
    // from "#end".
    QCOMPARE(browser->verticalScrollBar()->value(), 0);
    Q_EMIT browser->anchorClicked(QUrl(QStringLiteral("#end")));
    QVERIFY(browser->verticalScrollBar()->value() > 0);
    QCOMPARE(browser->toPlainText(), before);
}

// Tab walks the links, Shift+Tab walks back, Enter follows the one reached.
void HelpViewerTest::linksByKeyboard()
{
    QString page = QStringLiteral("<p><a href=\"#one\">first link</a> and "
                                  "<a href=\"#two\">second link</a></p>");
    for (int i = 0; i < 200; ++i) {
        page += QStringLiteral("<p>line %1</p>").arg(i);
        // Anchor "one" sits halfway down and "two" at the very end, so the scroll position tells
        // which link was followed.
        if (i == 100) {
            page += QStringLiteral("<p><a name=\"one\"></a>One</p>");
        }
    }
    page += QStringLiteral("<p><a name=\"two\"></a>Two</p>");
    const QString path = write(QStringLiteral("tapstash.hlp"), page.toUtf8());

    HelpViewer viewer;
    viewer.resize(400, 300);
    viewer.showFile(path);
    viewer.show();
    viewer.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&viewer));
    QTextBrowser* browser = viewer.page();
    QCOMPARE(QApplication::focusWidget(), browser);
    // QTextBrowser selects the text of the link that the keyboard reaches, so the selection names
    // the current link.
    const auto reached = [browser] { return browser->textCursor().selectedText(); };

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(reached(), QStringLiteral("first link"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(reached(), QStringLiteral("second link"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(reached(), QStringLiteral("first link"));
    QCOMPARE(browser->verticalScrollBar()->value(), 0);

    // Shift+Tab left the first link current, so Enter must stop at "one": below the top, but short
    // of the maximum that "two" would give.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    const int atOne = browser->verticalScrollBar()->value();
    QVERIFY(atOne > 0);
    QVERIFY(atOne < browser->verticalScrollBar()->maximum());
    QCOMPARE(QApplication::focusWidget(), browser);
}

// A screen reader meets a window named after its title, holding the page,
// whose text it reads by line and by word; the page has a name of its own
// rather than all its text.
void HelpViewerTest::screenReaderView()
{
    // The document title differs from the file name, so the window's name and the page's name
    // cannot be mistaken for each other below.
    const QString path =
        write(QStringLiteral("tapstash.hlp"),
              "<html><head><title>Guide</title></head><body>"
              "<p>Adding a bookmark</p><p>Type the address, then press Enter.</p></body></html>");
    HelpViewer viewer;
    viewer.showFile(path);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));

    // Qt owns the interfaces it returns, so they are not deleted here.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&viewer);
    QVERIFY(window != nullptr);
    QCOMPARE(window->role(), QAccessible::Window);
    QCOMPARE(window->text(QAccessible::Name), QStringLiteral("tapstash.hlp - Help"));
    QAccessibleInterface* page = QAccessible::queryAccessibleInterface(viewer.page());
    QVERIFY(page != nullptr);
    // Parent and child must agree, as a screen reader walks the tree both ways.
    QCOMPARE(page->parent(), window);
    QCOMPARE(window->child(window->indexOfChild(page)), page);
    QCOMPARE(page->text(QAccessible::Name), QStringLiteral("Guide"));

    QAccessibleTextInterface* text = page->textInterface();
    QVERIFY(text != nullptr);
    const QString whole = text->text(0, text->characterCount());
    const int second = int(whole.indexOf(QStringLiteral("Type")));
    QVERIFY(second > 0);
    int start = -1;
    int end = -1;
    // Offset 6 from the "T" of "Type the" is the "h" of "the", so the same spot serves the line
    // query and the word query. Asking from inside the line also shows that start goes back to its
    // first character.
    QCOMPARE(text->textAtOffset(second + 6, QAccessible::LineBoundary, &start, &end).trimmed(),
             QStringLiteral("Type the address, then press Enter."));
    QCOMPARE(start, second);
    QCOMPARE(text->textAtOffset(second + 6, QAccessible::WordBoundary, &start, &end),
             QStringLiteral("the"));
    QCOMPARE(text->textAtOffset(2, QAccessible::LineBoundary, &start, &end).trimmed(),
             QStringLiteral("Adding a bookmark"));

    // A document with a caret the keys move: Down reaches the next line, and
    // the line before and after read as a screen reader steps through them.
    QCOMPARE(page->role(), QAccessible::Document);
    viewer.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&viewer));
    // The caret must begin at the top, or Down would not land on the second paragraph.
    QCOMPARE(text->cursorPosition(), 0);
    QTest::keyClick(viewer.page(), Qt::Key_Down);
    QCOMPARE(text->cursorPosition(), second);
    QCOMPARE(text->textBeforeOffset(second, QAccessible::LineBoundary, &start, &end),
             QStringLiteral("Adding a bookmark"));
    QCOMPARE(text->textAfterOffset(0, QAccessible::LineBoundary, &start, &end),
             QStringLiteral("Type the address, then press Enter."));
    QCOMPARE(start, second);
}

void HelpViewerTest::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("closes");
    const int none = Qt::NoModifier;
    const int ctrl = Qt::ControlModifier;
    QTest::newRow("Esc") << int(Qt::Key_Escape) << none << true;
    QTest::newRow("Ctrl+W") << int(Qt::Key_W) << ctrl << true;
    QTest::newRow("Ctrl+Q") << int(Qt::Key_Q) << ctrl << true;
    // Reading keys leave it open.
    QTest::newRow("Ctrl+A") << int(Qt::Key_A) << ctrl << false;
    QTest::newRow("Ctrl+C") << int(Qt::Key_C) << ctrl << false;
    // Paired with Ctrl+W, this row shows that the letter closes the window only together with the
    // modifier.
    QTest::newRow("plain W") << int(Qt::Key_W) << none << false;
    QTest::newRow("Page Down") << int(Qt::Key_PageDown) << none << false;
}

void HelpViewerTest::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, closes);
    const QString path = write(QStringLiteral("tapstash.hlp"), "<p>Some help</p>");
    HelpViewer viewer;
    viewer.showFile(path);
    viewer.show();
    viewer.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&viewer));
    // The key goes to the widget that has the focus, as a real key press would, so it passes
    // through the same handling.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // The viewer is a local object still read after the key, so closing has to hide it and not
    // delete it.
    QCOMPARE(viewer.isVisible(), !closes);
}

// Supplies main() with a QApplication, which widgets need; the moc file is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(HelpViewerTest)
#include "tst_help_viewer.moc"
