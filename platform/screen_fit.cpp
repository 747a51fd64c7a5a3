#include "screen_fit.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMargins>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <optional>

namespace platform {

namespace {

constexpr auto kWatchName = "keepOnScreenWatch";

QMargins frameOf(const QWidget* window)
{
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(),
            frame.right() - client.right(), frame.bottom() - client.bottom()};
}

// Whether the window manager has framed the window. While it reparents the
// window, Qt may report a passing geometry that gives no frame of sense.
bool isFramed(const QWidget* window)
{
    const QMargins m = frameOf(window);
    return m != QMargins() && m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0;
}

// Before the window manager has framed a window, Qt reports no frame; another
// window of the program has the same decorations, near enough.
QMargins expectedFrame(const QWidget* window)
{
    if (isFramed(window)) {
        return frameOf(window);
    }
    QMargins widest;
    const QList<QWidget*> windows = QApplication::topLevelWidgets();
    for (const QWidget* other : windows) {
        if (other == window || !other->isVisible() || !isFramed(other)) {
            continue;
        }
        const QMargins m = frameOf(other);
        widest =
            QMargins(std::max(widest.left(), m.left()), std::max(widest.top(), m.top()),
                     std::max(widest.right(), m.right()), std::max(widest.bottom(), m.bottom()));
    }
    return widest;
}

// Fits the window as if its frame stood at `wanted`.
void fit(QWidget* window, const QMargins& frame, QPoint wanted)
{
    const QSize border(frame.left() + frame.right(), frame.top() + frame.bottom());
    QRect whole(wanted, window->size() + border);
    const QScreen* screen = QGuiApplication::screenAt(whole.center());
    if (screen == nullptr) {
        screen = window->screen();
    }
    if (screen == nullptr) {
        return;
    }
    QRect area = screen->availableGeometry();
    // At a fractional scale the frame and the window each round to whole
    // device pixels on their own; a pixel to spare covers what that adds.
    const qreal ratio = screen->devicePixelRatio();
    if (ratio != std::floor(ratio)) {
        area.adjust(0, 0, -1, -1);
    }
    const QSize room = (area.size() - border).expandedTo(QSize(1, 1));
    if (window->width() > room.width() || window->height() > room.height()) {
        const QSize smaller = window->size().boundedTo(room);
        const QLayout* layout = window->layout();
        if (window->minimumSize() == window->maximumSize() && layout != nullptr &&
            layout->hasHeightForWidth()) {
            // Fixed to its text's size, as a message box is: narrower, and
            // as tall as the text then needs.
            window->setFixedSize(
                smaller.width(),
                std::min(room.height(), layout->totalHeightForWidth(smaller.width())));
        } else {
            window->resize(smaller);
        }
        whole.setSize(window->size() + border);
    }
    const QPoint place = nearestWholePosition(whole, area);
    if (place != window->pos()) {
        window->move(place);
    }
}

// Fits the window again as the window manager frames and maps it, from where
// it was meant to be, until it is first active: a window moved before its
// frame was known may land off by the frame, and the geometry Qt reports while
// the window is being reparented can be a passing one.
class FrameWatch final : public QObject {
public:
    FrameWatch(QWidget* window, std::optional<QPoint> wanted)
        : QObject(window), m_window(window), m_wanted(wanted)
    {
        setObjectName(QLatin1String(kWatchName));
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window) {
            return false;
        }
        const QEvent::Type type = event->type();
        if (type == QEvent::Hide) {
            stop();
            return false;
        }
        const bool placed =
            type == QEvent::Move || type == QEvent::Resize || type == QEvent::WindowActivate;
        if (placed && isFramed(m_window)) {
            fit(m_window, frameOf(m_window), m_wanted.value_or(m_window->pos()));
            if (type == QEvent::WindowActivate) {
                stop();
            }
        }
        return false;
    }

private:
    void stop()
    {
        m_window->removeEventFilter(this);
        // Off the window at once, so that a showing before the deferred
        // delete watches anew.
        setParent(nullptr);
        deleteLater();
    }

    QWidget* m_window;
    std::optional<QPoint> m_wanted;
};

} // namespace

QPoint nearestWholePosition(const QRect& frame, const QRect& area)
{
    // Right and bottom first, so that a frame too large for the area keeps
    // its top-left corner inside.
    int x = std::min(frame.x(), area.x() + area.width() - frame.width());
    int y = std::min(frame.y(), area.y() + area.height() - frame.height());
    x = std::max(x, area.x());
    y = std::max(y, area.y());
    return {x, y};
}

void keepOnScreen(QWidget* window)
{
    // Where the program put the window; one it never moved is the window
    // manager's to place.
    std::optional<QPoint> wanted;
    if (window->testAttribute(Qt::WA_Moved)) {
        wanted = window->pos();
    }
    fit(window, expectedFrame(window), window->pos());
    if (!isFramed(window) &&
        window->findChild<FrameWatch*>(QLatin1String(kWatchName), Qt::FindDirectChildrenOnly) ==
            nullptr) {
        new FrameWatch(window, wanted);
    }
}

} // namespace platform
