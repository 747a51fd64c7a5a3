#pragma once

// Tells the startup harness when the window is on screen and what it looks
// like, as one line on the descriptor named by BENCH_SHOWN_FD: the monotonic
// clock in nanoseconds (shared by all processes, so the harness subtracts its
// own start reading), then, when given a window, its size, caption font and
// menus, so the harness can check that a baseline shows the same kind of
// window. Only windows that already set up their fonts are described: looking
// up a font in one that did not would add to the peak memory being measured.

#include <QAction>
#include <QFontInfo>
#include <QList>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace bench {

inline QString describeWindow(const QWidget& window)
{
    // The buttons carry the caption font; a window without any its own.
    const auto* button = window.findChild<QPushButton*>();
    const QFontInfo font(button != nullptr ? button->font() : window.font());
    QString text = QStringLiteral("%1x%2 px, %3 %4 pt")
                       .arg(window.width())
                       .arg(window.height())
                       .arg(font.family())
                       .arg(font.pointSizeF());
    if (const auto* bar = window.findChild<QMenuBar*>()) {
        QStringList menus;
        for (const QAction* item : bar->actions())
            if (const QMenu* menu = item->menu())
                menus << QString::number(menu->actions().size());
        text += QStringLiteral(", menu items ") + menus.join(QLatin1Char('+'));
    }
    return text;
}

inline std::int64_t monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// `shownAt` is a monotonicNs() reading taken the moment the window was shown.
inline void reportShown(std::int64_t shownAt, const QWidget* window = nullptr)
{
    const char* fdText = std::getenv("BENCH_SHOWN_FD");
    if (fdText == nullptr)
        return;
    const QByteArray line =
        QByteArray::number(static_cast<qlonglong>(shownAt)) + ' ' +
        (window != nullptr ? describeWindow(*window).toUtf8() : QByteArray("-")) + '\n';
    [[maybe_unused]] const ssize_t written =
        ::write(std::atoi(fdText), line.data(), static_cast<std::size_t>(line.size()));
}

} // namespace bench
