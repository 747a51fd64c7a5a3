#pragma once

// Checks of what the locate dialog's detail view shows, for the dialog suites.

#include "faults.h"

#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

namespace view {

// Every column of the view's rows shows its texts whole (each column as wide
// as Qt's own delegates ask for), and all the columns fit the view's width.
inline void verifyColumnsWhole(const QTreeView* view)
{
    const QHeaderView* header = view->header();
    // QTreeView keeps its own answer protected; the base class's is public.
    const QAbstractItemView* items = view;
    int total = 0;
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column)) {
            continue;
        }
        QVERIFY2(items->sizeHintForColumn(column) <= header->sectionSize(column),
                 qPrintable(QStringLiteral("column %1 is %2 wide, its texts need %3")
                                .arg(column)
                                .arg(header->sectionSize(column))
                                .arg(items->sizeHintForColumn(column))));
        total += header->sectionSize(column);
    }
    QVERIFY2(
        total <= view->viewport()->width(),
        qPrintable(
            QStringLiteral("the columns take %1 of %2").arg(total).arg(view->viewport()->width())));
}

// Shows the dialog, in its first size, on a folder holding what it lists: a
// folder and a bookmark file of 1023 bytes (the widest size in bytes), and
// checks the columns. The dialog stays shown.
inline void verifyListingWhole(QFileDialog* dialog, QTemporaryDir& folder)
{
    QVERIFY(folder.isValid());
    QVERIFY(
        faults::writeBytes(folder.filePath(QStringLiteral("bookmark.htm")), QByteArray(1023, 'x')));
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("Documents"))));
    dialog->setDirectory(folder.path());
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    QVERIFY(view != nullptr);
    QTRY_COMPARE(view->model()->rowCount(view->rootIndex()), 2);
    verifyColumnsWhole(view);
}

} // namespace view
