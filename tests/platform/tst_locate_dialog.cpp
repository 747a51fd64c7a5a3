/*
 * Checks the bookmark file dialog against a private settings folder and a private home folder,
 * both temporary. main() creates them and points the environment at them before the application
 * object exists, and the tests reach them through two global pointers. The settings folder is
 * emptied before each run, so what is found there afterwards was put there by that run. Several
 * checks look up Qt's own child widgets by object name and therefore depend on the inside of Qt's
 * file dialog.
 */
#include "faults.h"
#include "locate_dialog.h"
#include "view_checks.h"

#include <QApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The settings store's folder, set before anything reads a settings path.
QTemporaryDir* g_config = nullptr;
// The home folder, where the dialog starts.
QTemporaryDir* g_home = nullptr;

// Names of everything directly in the settings folder, sorted so that they can be compared as a
// list. Hidden entries count, since a leftover dot file would be a trace too; a folder that does
// not exist gives an empty list.
QStringList configContents()
{
    QStringList found;
    QDir dir(g_config->path());
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        found << entry.fileName();
    }
    return found;
}

} // namespace

class LocateDialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QTest calls this before each test function and each data row, so the four rows of
    // writesNothing do not see each other's files. removeRecursively() deletes the folder itself
    // as well, hence the mkpath().
    void init()
    {
        QDir(g_config->path()).removeRecursively();
        QVERIFY(QDir().mkpath(g_config->path()));
    }

    void asDesigned()
    {
        const auto dialog = platform::LocateDialog::create(nullptr);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Please Locate Netscape's Bookmark File"));
        QCOMPARE(dialog->nameFilters(),
                 QStringList{QStringLiteral("BookMarks File (bookmark.htm)")});
        // The user's files are at home, not in "/".
        QCOMPARE(dialog->directory().absolutePath(), g_home->path());
        // The home folder is empty here, so the proposed file does not exist; a mode that demands
        // an existing file would refuse the confirmation below.
        QCOMPARE(dialog->fileMode(), QFileDialog::AnyFile);
        // Qt's own dialog, whose name field proposes the file.
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name != nullptr);
        QCOMPARE(name->text(), QStringLiteral("bookmark.htm"));
        // Confirmed at once, it gives the proposed name there.
        QMetaObject::invokeMethod(dialog.get(), "accept");
        QCOMPARE(dialog->selectedFiles(),
                 QStringList{g_home->filePath(QStringLiteral("bookmark.htm"))});
    }

    // The first size shows every column whole: the name, the size, the type
    // and the date of what is listed.
    void columnsWhole()
    {
        QTemporaryDir folder;
        const auto dialog = platform::LocateDialog::create(nullptr);
        view::verifyListingWhole(dialog.get(), folder);
    }

    // Only the file of that exact name is offered: on Linux the others are
    // other files.
    void listsOnlyThatName()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        for (const char* name : {"bookmark.htm", "BOOKMARK.HTM", "Bookmark.htm", "bookmark.htm.bak",
                                 "my-bookmark.htm", "other.htm"}) {
            // The names differ only in case, or by a prefix or suffix, so a filter that ignores
            // case or matches part of a name would let one through.
            QVERIFY(faults::writeBytes(folder.filePath(QLatin1String(name)), "x"));
        }
        QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("sub"))));

        const auto dialog = platform::LocateDialog::create(nullptr);
        dialog->setDirectory(folder.path());
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
        QVERIFY(view != nullptr);
        // The cast gives null if the view shows another kind of model, such as a proxy; the
        // indexes below would not fit this model then.
        auto* model = qobject_cast<QFileSystemModel*>(view->model());
        QVERIFY(model != nullptr);

        // Reads the root index anew on each call, since the model may still be filling. Only
        // enabled rows count, so a name that is listed but greyed out is not offered. Sorting
        // makes the result independent of the view's order.
        const auto offered = [&] {
            QStringList names;
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < model->rowCount(root); ++row) {
                const QModelIndex index = model->index(row, 0, root);
                if (model->flags(index) & Qt::ItemIsEnabled) {
                    names << model->fileName(index);
                }
            }
            names.sort();
            return names;
        };
        // QFileSystemModel reads folders in the background, so the list is polled until it
        // matches. The subfolder stays because the user must be able to go into it.
        QTRY_COMPARE(offered(),
                     (QStringList{QStringLiteral("bookmark.htm"), QStringLiteral("sub")}));
    }

    // Cancelled or confirmed, the dialog leaves nothing of its own behind.
    void writesNothing_data()
    {
        QTest::addColumn<QByteArray>("before"); // QtProject.conf, "-" for none
        QTest::addColumn<bool>("confirm");

        // Settings as another Qt program could have left them; they must come through byte for
        // byte.
        const QByteArray theirs("[FileDialog]\nhistory=file:///srv\nviewMode=Detail\n");
        QTest::newRow("none before, cancelled") << QByteArray("-") << false;
        QTest::newRow("none before, confirmed") << QByteArray("-") << true;
        QTest::newRow("another program's, cancelled") << theirs << false;
        QTest::newRow("another program's, confirmed") << theirs << true;
    }

    void writesNothing()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, confirm);
        const QString conf = g_config->filePath(QStringLiteral("QtProject.conf"));
        if (before != "-") {
            QVERIFY(faults::writeBytes(conf, before));
        }
        {
            // The inner block lets go of the dialog before the folder is examined, because
            // QFileDialog saves its settings when it is destroyed.
            const auto dialog = platform::LocateDialog::create(nullptr);
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
            // Somewhere visited, as a user would.
            dialog->setDirectory(QDir::tempPath());
            // Confirming goes through the dialog's own Open button.
            if (confirm) {
                // accept() is protected in QFileDialog, so it is called by name. In the same
                // thread the call runs at once, and the checks below see its result.
                QMetaObject::invokeMethod(dialog.get(), "accept");
            } else {
                dialog->reject();
            }
            QVERIFY(dialog->isHidden());
            QCOMPARE(dialog->result(), confirm ? QDialog::Accepted : QDialog::Rejected);
        }
        // Lets queued work run first, so that a delayed write would still be caught.
        QCoreApplication::processEvents();
        if (before == "-") {
            QCOMPARE(configContents(), QStringList());
        } else {
            QCOMPARE(configContents(), QStringList{QStringLiteral("QtProject.conf")});
            // Comparing bytes also catches a file rewritten with the same settings in another
            // order or form.
            QCOMPARE(faults::readBytes(conf), before);
        }
    }
};

// Written out instead of QTEST_MAIN because the environment has to be set before QApplication is
// constructed. The folders are declared before the application, so they outlive it and are removed
// last.
int main(int argc, char* argv[])
{
    QTemporaryDir config;
    if (!config.isValid()) {
        return 1;
    }
    QTemporaryDir home;
    if (!home.isValid()) {
        return 1;
    }
    g_config = &config;
    g_home = &home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    qputenv("HOME", QFile::encodeName(home.path()));
    QApplication application(argc, argv);
    LocateDialogTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_locate_dialog.moc"
