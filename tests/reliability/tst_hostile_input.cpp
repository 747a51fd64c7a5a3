/*
 * Feeds awkward text and paths to the bookmark window and compares the exact bytes that end up in
 * the bookmark file. Two of the tests are table driven: Qt Test runs each once per row of its
 * _data function. They write the INI file and prepare the clipboard or the dialog's answer before
 * start(), since the window takes these up while starting, then fill the fields and call
 * AddItem(). Reports and questions are checked through m_messages and m_dialog. The other two
 * tests look at the widgets themselves: a real message box, read by a timer while it blocks, and
 * the labels of both windows.
 */
#include "window_fixture.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include "about_form.h"

#include <sys/stat.h>

using namespace faults;

// Outside text (the clipboard, the typed fields, a stored path) goes to the
// bookmark file as it is or is refused by the rules, and is never read as
// markup.
class TestHostileInput : public WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    // The URL comes from the clipboard, the description is typed.
    void textGoesUnchanged_data()
    {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QByteArray>("url"); // the bytes written
        QTest::addColumn<QByteArray>("desc");

        const QString big = QStringLiteral("http://big.example/") + QString(1 << 20, u'u');
        QTest::newRow("1 MiB URL") << big << "d" << big.toUtf8() << QByteArray("d");
        // Each é is one QChar but two bytes in UTF-8, so these 1048576 characters must come out as
        // 2097152 bytes. A limit or buffer sized by characters would show up here.
        QTest::newRow("1 MiB description")
            << "http://a/" << QString(1 << 20, u'\u00e9') << QByteArray("http://a/")
            << QByteArray(1 << 20, 'x').replace("x", "\xc3\xa9");
        QTest::newRow("control characters")
            << "http://a/\t\r\x1b[31m\x07"
            << "\x1b]0;title\x07\t\x7f" << QByteArray("http://a/\t\r\x1b[31m\x07")
            << QByteArray("\x1b]0;title\x07\t\x7f");
        // The newline stays part of the URL. The empty description is the one input that is
        // replaced, by the placeholder text, and only in the file: the field itself must still be
        // empty after the add.
        QTest::newRow("trailing newline of a terminal copy")
            << "http://a/\n"
            << "" << QByteArray("http://a/\n") << QByteArray("(No Description)");
        QTest::newRow("line breaks inside")
            << "http://a/\r\nhttp://b/"
            << "one\ntwo" << QByteArray("http://a/\r\nhttp://b/") << QByteArray("one\ntwo");
        // A single blank is not empty, so no placeholder is written for it.
        QTest::newRow("only blanks") << "   "
                                     << " " << QByteArray("   ") << QByteArray(" ");
        QTest::newRow("markup") << "javascript:alert(\"<b>\")"
                                << "<script>&amp;</script>"
                                << QByteArray("javascript:alert(\"<b>\")")
                                << QByteArray("<script>&amp;</script>");
        const QChar high(0xd800);
        const QChar low(0xdc00);
        // A surrogate without its partner has no UTF-8 form and becomes U+FFFD, the bytes EF BF
        // BD. In the description the lone low surrogate stands right before a valid pair, which
        // must still be encoded as one four-byte character.
        QTest::newRow("lone surrogates")
            << QStringLiteral("http://a/") + high + QLatin1Char('x') + low
            << QString(low) + QStringLiteral("\U0001F600")
            << QByteArray("http://a/\xef\xbf\xbdx\xef\xbf\xbd")
            << QByteArray("\xef\xbf\xbd\xf0\x9f\x98\x80");
        // The lengths are passed explicitly because a conversion that looks for the terminator
        // would stop at the first NUL: 9 characters of URL, the NUL and the b make 11.
        QTest::newRow("NUL characters")
            << QString::fromUtf16(u"http://a/\0b", 11) << QString::fromUtf16(u"\0", 1)
            << QByteArray("http://a/\0b", 11) << QByteArray(1, '\0');
    }

    void textGoesUnchanged()
    {
        QFETCH(QString, clip);
        QFETCH(QString, description);
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, desc);
        writeIni("[General]\nBookMarksFile=" + m_bookmarks.toUtf8() + "\nBackupAction=Never\n");
        QGuiApplication::clipboard()->setText(clip);

        BookMarks* window = start();
        QVERIFY(window);
        QCOMPARE(child<QLineEdit>("NewURL")->text(), clip);
        child<QLineEdit>("NewDesc")->setText(description);
        QVERIFY(window->AddItem());
        QVERIFY(m_messages.shown.isEmpty());
        // The whole file is compared, so a change to the earlier entries fails as well as an
        // escaped or shortened new one.
        QCOMPARE(readBytes(m_bookmarks), afterAdds(kBookmarkFile, entry(url, desc)));
        QCOMPARE(child<QLineEdit>("NewDesc")->text(), description);
    }

    // What the stored path names decides whether startup asks for the file,
    // and the add writes there or refuses.
    void storedPathShapes_data()
    {
        QTest::addColumn<QByteArray>("stored"); // as the INI file holds it; @ is the work folder
        QTest::addColumn<QString>("answer");    // the dialog's answer, relative to it
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QString>("written"); // the file that gets the entry, or empty
        QTest::addColumn<QString>("message"); // else the one report
        QTest::addColumn<QByteArray>("backup");

        const QString here = QStringLiteral("bookmark.htm");
        QTest::newRow("relative") << QByteArray("bookmark.htm") << "" << false << here << ""
                                  << QByteArray("Never");
        // The system resolves sub/.. only if sub exists, which is why the test creates that folder
        // first.
        QTest::newRow("with ..") << QByteArray("@/sub/../bookmark.htm") << "" << false << here << ""
                                 << QByteArray("Always");
        // The C++ literal puts a backslash and an n into the INI file; reading the value turns
        // them into a real newline in the file name.
        QTest::newRow("with a newline")
            << QByteArray("@/line\\nbreak.htm") << "" << false << "line\nbreak.htm"
            << "" << QByteArray("Never");
        QTest::newRow("empty") << QByteArray("") << here << true << here << ""
                               << QByteArray("Never");
        QTest::newRow("only /") << QByteArray("/") << here << true << here << ""
                                << QByteArray("Never");
        QTest::newRow("a FIFO") << QByteArray("@/fifo") << here << true << here << ""
                                << QByteArray("Never");
        // A FIFO picked in the dialog gets through startup and is refused only at the add, with
        // error 22 (EINVAL). The next row expects the same report without a backup, so the refusal
        // must not depend on the backup step.
        QTest::newRow("a FIFO chosen, backup due")
            << QByteArray("") << "fifo" << true << ""
            << "Error #22Invalid argument" << QByteArray("Always");
        QTest::newRow("a FIFO chosen, no backup")
            << QByteArray("") << "fifo" << true << ""
            << "Error #22Invalid argument" << QByteArray("Never");
    }

    void storedPathShapes()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, answer);
        QFETCH(bool, asked);
        QFETCH(QString, written);
        QFETCH(QString, message);
        QFETCH(QByteArray, backup);
        const QString work = m_work.path();
        QVERIFY(QDir().mkpath(m_work.filePath(QStringLiteral("sub"))));
        QVERIFY(writeBytes(m_work.filePath(QStringLiteral("line\nbreak.htm")), kBookmarkFile));
        // mkfifo fails if the name already exists, so one left by an earlier row has to go first.
        // The result is ignored because there may be none.
        QFile::remove(m_work.filePath(QStringLiteral("fifo")));
        QCOMPARE(::mkfifo(QFile::encodeName(m_work.filePath(QStringLiteral("fifo"))), 0644), 0);

        writeIni("[General]\nReadClipBoard=No\nBackupAction=" + backup +
                 "\nBookMarksFile=" + stored.replace('@', QFile::encodeName(work)) + "\n");
        // Rows without an answer expect no question, so the dialog's answer is left alone.
        if (!answer.isEmpty())
            m_dialog.answer = m_work.filePath(answer);

        BookMarks* window = start();
        QVERIFY(window);
        QCOMPARE(m_dialog.calls, asked ? 1 : 0);
        child<QLineEdit>("NewURL")->setText(QStringLiteral("http://a/"));
        child<QLineEdit>("NewDesc")->setText(QStringLiteral("A"));
        QCOMPARE(window->AddItem(), !written.isEmpty());
        if (written.isEmpty()) {
            QCOMPARE(m_messages.shown, QStringList{message});
        } else {
            QVERIFY(m_messages.shown.isEmpty());
            QCOMPARE(readBytes(m_work.filePath(written)),
                     afterAdds(kBookmarkFile, entry("http://a/", "A")));
        }
        // Checked in every row: a save that renamed a new file over the FIFO would leave a regular
        // file here. stat does not open the FIFO, so it cannot block waiting for a peer.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(m_work.filePath(QStringLiteral("fifo"))), &st), 0);
        QVERIFY(S_ISFIFO(st.st_mode));
    }

    // A message carrying markup shows it as text, in the real message box.
    void messageBoxIsPlainText()
    {
        const QString text = QStringLiteral("<b>bold</b> &amp; <a href=\"file:///\">link</a>"
                                            "<img src=\"/etc/passwd\">");
        QString seen;
        // The starting values differ from the expected ones, here and for the icon, so the
        // comparisons at the end cannot pass if no box was ever seen.
        Qt::TextFormat format = Qt::AutoText;
        QString title;
        QMessageBox::Icon icon = QMessageBox::Warning;
        QMessageBox::StandardButtons buttons;
        QString labelText;
        Qt::TextFormat labelFormat = Qt::AutoText;
        int polls = 0;
        QTimer poll;
        poll.setInterval(10);
        // show() does not return until the box is closed, so the box can only be examined from a
        // timer that fires in its event loop.
        connect(&poll, &QTimer::timeout, this, [&] {
            ++polls;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box == nullptr || !box->isVisible())
                    continue;
                seen = box->text();
                format = box->textFormat();
                title = box->windowTitle();
                icon = box->icon();
                buttons = box->standardButtons();
                // This is the object name Qt gives the label inside the box. If it is not found,
                // labelText stays empty and the comparison fails.
                if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
                    labelText = label->text();
                    labelFormat = label->textFormat();
                }
                // Ends the box's event loop, which lets show() return.
                box->button(QMessageBox::Ok)->click();
                return;
            }
            // With a 10 ms interval this gives up after about 5 s; seen is then still empty and
            // the test fails.
            QWidget* modal = QApplication::activeModalWidget();
            if (polls > 500 && modal != nullptr) // give up, never hang
                modal->close();
        });
        poll.start();
        platform::QtMessageBox().show(nullptr, text);
        poll.stop();

        QCOMPARE(seen, text);
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(labelText, text);
        QCOMPARE(labelFormat, Qt::PlainText);
        QCOMPARE(title, QStringLiteral("tapstash"));
        QCOMPARE(icon, QMessageBox::NoIcon);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    // No label of either window reads its text as markup.
    void labelsArePlainText()
    {
        writeIni("[General]\nBookMarksFile=" + m_bookmarks.toUtf8() + "\n");
        QVERIFY(start());
        const AboutForm about;
        QList<QLabel*> labels = m_window->findChildren<QLabel*>();
        const QList<QLabel*> aboutLabels = about.findChildren<QLabel*>();
        // An empty list would let the loop below pass without checking anything.
        QVERIFY(!labels.isEmpty() && !aboutLabels.isEmpty());
        labels += aboutLabels;
        // QLabel starts as Qt::AutoText, which guesses whether a text is markup, so a label added
        // without setting the format fails here and is named.
        for (const QLabel* label : labels)
            QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
    }
};

QTEST_MAIN(TestHostileInput)
#include "tst_hostile_input.moc"
