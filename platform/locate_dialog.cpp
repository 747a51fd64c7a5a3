#include "locate_dialog.h"

#include "screen_fit.h"

#include <QAbstractFileIconProvider>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QHeaderView>
#include <QLocale>
#include <QMimeDatabase>
#include <QSettings>
#include <QShowEvent>
#include <QStyle>
#include <QTreeView>
#include <algorithm>

namespace platform {

std::unique_ptr<LocateDialog> LocateDialog::create(QWidget* parent)
{
    // A platform theme's dialog helper is made, and sets up its toolkit's
    // files, as soon as a QFileDialog is built, before any option could say
    // no to it.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    // Qt's dialog reads and writes its history and visited folders in
    // QSettings(UserScope, "QtProject"), the native format, which nothing
    // else here uses: point that at a folder that cannot exist, so that the
    // dialog starts as designed and leaves no file behind.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
    return std::unique_ptr<LocateDialog>(new LocateDialog(parent));
}

LocateDialog::LocateDialog(QWidget* parent)
    // The user's files live in the home folder: the proposed name is looked
    // for there, not in "/" where no user keeps one.
    : QFileDialog(parent, QStringLiteral("Please Locate Netscape's Bookmark File"),
                  QDir::homePath(), QStringLiteral("BookMarks File (bookmark.htm)"))
{
    setOption(QFileDialog::DontUseNativeDialog);
    // Linux file names differ by case: "BOOKMARK.HTM" is another file.
    setFilter(filter() | QDir::CaseSensitive);
    setFileMode(QFileDialog::AnyFile);
    setAcceptMode(QFileDialog::AcceptOpen);
    selectFile(QStringLiteral("bookmark.htm"));
}

void LocateDialog::showEvent(QShowEvent* event)
{
    QFileDialog::showEvent(event);
    if (!event->spontaneous()) {
        fitColumns();
        keepOnScreen(this);
    }
}

// Qt sizes the detail view's columns for "128.88 GB" and "10/29/81 02:02PM",
// narrower than what they show here ("1023 bytes", "HTML document", a date
// with the seconds), and gives the rest to the last: the size, type and date
// are cut. They get the width of the widest text they can show, the name
// what is left, and the dialog grows to keep the name at Qt's width where
// the screen has room (keepOnScreen shrinks it, and the name, where not).
void LocateDialog::fitColumns()
{
    auto* view = findChild<QTreeView*>(QStringLiteral("treeView"));
    if (view == nullptr) {
        return;
    }
    QHeaderView* header = view->header();
    if (header->sectionResizeMode(0) == QHeaderView::Stretch) {
        return; // fitted at an earlier showing
    }
    const QFontMetrics metrics(view->font());
    // The item view's text margin on either side, and a pixel for rounding.
    const int margin =
        2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) + 1;
    const auto widest = [&](int section, const QStringList& texts) {
        int width = header->sectionSizeHint(section);
        for (const QString& text : texts) {
            width = std::max(width, metrics.horizontalAdvance(text) + margin);
        }
        return width;
    };

    const QLocale locale = QLocale::system();
    QStringList sizes;
    for (const qint64 bytes : {qint64(1023), qint64(1048575), qint64(1073741823)}) {
        sizes << locale.formattedDataSize(bytes);
    }
    const QStringList types = {
        QMimeDatabase()
            .mimeTypeForFile(QStringLiteral("bookmark.htm"), QMimeDatabase::MatchExtension)
            .comment(),
        iconProvider() != nullptr ? iconProvider()->type(QFileInfo(QDir::homePath())) : QString()};
    QStringList dates;
    for (int month = 1; month <= 12; ++month) {
        dates << locale.toString(QDateTime(QDate(2000, month, 28), QTime(23, 59, 59)),
                                 QLocale::ShortFormat);
    }
    const int size = widest(1, sizes);
    const int type = widest(2, types);
    const int date = widest(3, dates);

    const int name = header->sectionSize(0);
    const int missing = name + size + type + date - view->viewport()->width();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->resizeSection(1, size);
    header->resizeSection(2, type);
    header->resizeSection(3, date);
    if (missing > 0) {
        resize(width() + missing, height());
    }
}

} // namespace platform
