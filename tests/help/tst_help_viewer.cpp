#include "help_viewer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

class HelpViewerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void rendersFile_data();
    void rendersFile();
    void unreadableFileReportedLiterally_data();
    void unreadableFileReportedLiterally();
    void linksStayInThePage();
    void keys_data();
    void keys();

private:
    QString write(const QString& name, const QByteArray& bytes);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void HelpViewerTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString HelpViewerTest::write(const QString& name, const QByteArray& bytes)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return {};
    }
    return path;
}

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
    QTest::newRow("utf-8 text") << "notes.hlp" << QByteArray("<p>Caf\xc3\xa9 \xe2\x80\x94 ok</p>")
                                << QStringList{QString::fromUtf8("Caf\xc3\xa9 \xe2\x80\x94 ok")}
                                << QStringList{QStringLiteral("<p>")};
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
    QVERIFY(viewer.isReadOnly());
    QCOMPARE(viewer.windowTitle(), QFileInfo(path).fileName() + QStringLiteral(" - Help"));
    const QString text = viewer.toPlainText();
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
    QTest::newRow("markup in a missing path")
        << "<b>x</b>/tapstash.hlp" << false << "No such file or directory";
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
        QVERIFY(QDir().mkpath(path));
    }

    HelpViewer viewer;
    viewer.showFile(path);
    const QString text = viewer.toPlainText();
    QVERIFY2(text.startsWith(QStringLiteral("The help file %1 could not be opened: ").arg(path)),
             qPrintable(text));
    QVERIFY(text.contains(reason));
    QVERIFY(viewer.isReadOnly());
    QCOMPARE(viewer.windowTitle(), QFileInfo(path).fileName() + QStringLiteral(" - Help"));
}

void HelpViewerTest::linksStayInThePage()
{
    QString page = QStringLiteral("<p><a href=\"#end\">to the end</a></p>");
    for (int i = 0; i < 200; ++i) {
        page += QStringLiteral("<p>line %1</p>").arg(i);
    }
    page += QStringLiteral("<p><a name=\"end\"></a>The end</p>");
    const QString other = write(QStringLiteral("other.hlp"), "<p>Other page</p>");
    const QString path = write(QStringLiteral("tapstash.hlp"), page.toUtf8());

    HelpViewer viewer;
    viewer.resize(400, 300);
    viewer.showFile(path);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    const QString before = viewer.toPlainText();

    for (const QUrl& url : {QUrl(QStringLiteral("https://example.invalid/page")),
                            QUrl::fromLocalFile(other), QUrl(QStringLiteral("other.hlp"))}) {
        Q_EMIT viewer.anchorClicked(url);
        QCOMPARE(viewer.toPlainText(), before);
    }
    QCOMPARE(viewer.verticalScrollBar()->value(), 0);
    Q_EMIT viewer.anchorClicked(QUrl(QStringLiteral("#end")));
    QVERIFY(viewer.verticalScrollBar()->value() > 0);
    QCOMPARE(viewer.toPlainText(), before);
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
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(viewer.isVisible(), !closes);
}

QTEST_MAIN(HelpViewerTest)
#include "tst_help_viewer.moc"
