#include "screen_fit.h"

#include "x11_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMargins>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <optional>

namespace platform {

namespace {

constexpr auto kWatchName = "keepOnScreenWatch";

bool isFrame(const QMargins& m)
{
    return m != QMargins() && m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0;
}

// The window's frame as far as it is known: none before the window manager
// has framed the window.
QMargins frameOf(const QWidget* window)
{
    if (const std::optional<QMargins> x11 = x11Frame(window)) {
        return *x11;
    }
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    const QMargins m(client.left() - frame.left(), client.top() - frame.top(),
                     frame.right() - client.right(), frame.bottom() - client.bottom());
    // While the window is reparented, Qt can report a passing geometry that
    // gives no frame of sense; and where the window manager sets no extents,
    // Qt may find none (weston) where the X server shows one.
    if (isFrame(m)) {
        return m;
    }
    const std::optional<QMargins> own = x11ManagerFrame(window);
    return own && isFrame(*own) ? *own : QMargins();
}

// Whether the window manager is making the window larger than it is (a
// maximise or full screen), whatever Qt has heard of it yet.
bool enlarged(const QWidget* window)
{
    if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
        return true;
    }
    const std::optional<X11Standing> standing = x11Standing(window);
    if (!standing) {
        return false;
    }
    // Larger than a window of no fixed size is only its own maximise.
    const bool fixed = window->minimumSize() == window->maximumSize();
    return fixed ? standing->enlarged() : standing->larger;
}

// Before a window is framed, another window of the program has the same
// decorations, near enough.
QMargins expectedFrame(const QWidget* window)
{
    const QMargins own = frameOf(window);
    if (isFrame(own)) {
        return own;
    }
    QMargins widest;
    const QList<QWidget*> windows = QApplication::topLevelWidgets();
    for (const QWidget* other : windows) {
        if (other == window || !other->isVisible()) {
            continue;
        }
        const QMargins m = frameOf(other);
        widest =
            QMargins(std::max(widest.left(), m.left()), std::max(widest.top(), m.top()),
                     std::max(widest.right(), m.right()), std::max(widest.bottom(), m.bottom()));
    }
    return widest;
}

// Fits the window as if its frame's top-left corner stood at `wanted`; `real`
// when the frame is the window manager's, not a guess. The window is placed
// by its client area, whose position does not depend on what Qt knows of the
// frame.
void fit(QWidget* window, const QMargins& frame, QPoint wanted, bool real)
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
    const QRect client(place + QPoint(frame.left(), frame.top()), window->size());
    // Moved when it is not whole where it was meant to be, or, once its frame
    // is known, when it landed elsewhere than meant; a window whole where the
    // window manager put it stays there.
    const bool landedOff = real && window->testAttribute(Qt::WA_Moved);
    if ((place != wanted || landedOff) && client != window->geometry()) {
        window->setGeometry(client);
    }
}

// The frame's top-left corner where the window stands now.
QPoint framePosition(const QWidget* window, const QMargins& frame)
{
    const QPoint client = x11ClientPosition(window).value_or(window->geometry().topLeft());
    return client - QPoint(frame.left(), frame.top());
}

// Moves the window, framed with `frame`, where reachablePosition puts it when
// that is not where it was asked to be; gives where its frame is meant to be.
QPoint reach(QWidget* window, const QMargins& frame, QPoint wanted)
{
    QList<QRect> areas;
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (const QScreen* screen : screens) {
        QRect area = screen->availableGeometry();
        // As in fit(): a pixel to spare at a fractional scale.
        const qreal ratio = screen->devicePixelRatio();
        if (ratio != std::floor(ratio)) {
            area.adjust(0, 0, -1, -1);
        }
        if (screen == primary) {
            areas.prepend(area);
        } else {
            areas.append(area);
        }
    }
    if (areas.isEmpty()) {
        return wanted;
    }
    const QPoint place = reachablePosition(wanted, areas, frame, window->size());
    const QRect client(place + QPoint(frame.left(), frame.top()), window->size());
    if (place != wanted && client != window->geometry()) {
        window->setGeometry(client);
    } else if (const std::optional<QPoint> now = x11FramePosition(window); now && *now != place) {
        // Where it was asked to be, but the window manager put it elsewhere on
        // its own (fluxbox places a window asked for off the left or top edge
        // as it likes): by Qt's own move, which Qt's size hints then repeat.
        window->move(place);
    }
    return place;
}

enum class Keep { Whole, Reachable };

// Fits the window again (or, with Keep::Reachable, places it within reach)
// once the window manager has framed it, from where it was meant to be. The
// frame arrives with no event of its own, so the watch looks at every move
// and resize and on a short tick, until the frame has held for a moment (or
// no frame comes at all).
class FrameWatch final : public QObject {
public:
    FrameWatch(QWidget* window, std::optional<QPoint> wanted, Keep keep)
        : QObject(window), m_window(window), m_wanted(wanted), m_keep(keep)
    {
        setObjectName(QLatin1String(kWatchName));
        window->installEventFilter(this);
        connect(&m_tick, &QTimer::timeout, this, &FrameWatch::check);
        m_tick.start(kTickMs);
        m_shown.start();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window) {
            const QEvent::Type type = event->type();
            // Minimising hides the window too; a placing waits for the restore.
            if (type == QEvent::Hide && !(m_keep == Keep::Reachable && event->spontaneous())) {
                stop();
            } else if (type == QEvent::Move || type == QEvent::Resize ||
                       type == QEvent::WindowActivate ||
                       (type == QEvent::WindowStateChange && m_keep == Keep::Reachable)) {
                check();
            }
        }
        return false;
    }

private:
    static constexpr int kTickMs = 25;
    static constexpr qint64 kSettleMs = 300;
    static constexpr qint64 kGiveUpMs = 5000;

    void check()
    {
        if (m_stopped) {
            return;
        }
        // Under X11 a move restores a minimised window (Start Minimised): the
        // placing waits, with no tick, until the user restores it.
        if (m_keep == Keep::Reachable && (m_window->windowState() & Qt::WindowMinimized)) {
            m_tick.stop();
            m_shown.start();
            return;
        }
        // The user has the window maximised (or full screen) before it has
        // settled: the placing is over. Moving it now would go by a frame and
        // a position that are passing, and the window manager would take the
        // move as one of the larger window's.
        if (enlarged(m_window)) {
            stop();
            return;
        }
        if (!m_tick.isActive()) {
            m_tick.start(kTickMs);
        }
        const QMargins frame = frameOf(m_window);
        if (!isFrame(frame)) {
            if (m_shown.hasExpired(kGiveUpMs)) {
                // No window manager: no frame, and no title bar to reach.
                if (m_keep == Keep::Reachable && m_wanted) {
                    reach(m_window, QMargins(), *m_wanted);
                }
                stop();
            }
            return;
        }
        const QPoint wanted = m_wanted.value_or(framePosition(m_window, frame));
        std::optional<QPoint> placed;
        if (m_keep == Keep::Whole) {
            fit(m_window, frame, wanted, true);
        } else {
            placed = reach(m_window, frame, wanted);
        }
        if (!m_framed.isValid()) {
            m_framed.start();
        } else if (m_framed.hasExpired(kSettleMs)) {
            // Placed where the program asked: how the window manager reads a
            // position asked for, where it does not say.
            if (placed && m_wanted) {
                x11NotePlaced(m_window, *placed);
            }
            stop();
        }
    }

    void stop()
    {
        m_stopped = true;
        m_tick.stop();
        m_window->removeEventFilter(this);
        // Off the window at once, so that a showing before the deferred
        // delete watches anew.
        setParent(nullptr);
        deleteLater();
    }

    QWidget* m_window;
    std::optional<QPoint> m_wanted;
    Keep m_keep;
    QTimer m_tick;
    QElapsedTimer m_shown;
    QElapsedTimer m_framed;
    bool m_stopped = false;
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
    const QMargins frame = expectedFrame(window);
    const bool framed = isFrame(frameOf(window));
    // Where the program put the window's frame; one it never moved is the
    // window manager's to place. Until the window is framed, Qt's position
    // of it is that of the frame as asked for.
    std::optional<QPoint> wanted;
    if (window->testAttribute(Qt::WA_Moved)) {
        wanted = framed ? framePosition(window, frame) : window->pos();
    }
    fit(window, frame, wanted.value_or(framed ? framePosition(window, frame) : window->pos()),
        framed);
    if (!framed && window->findChild<FrameWatch*>(QLatin1String(kWatchName),
                                                  Qt::FindDirectChildrenOnly) == nullptr) {
        new FrameWatch(window, wanted, Keep::Whole);
    }
}

QPoint reachablePosition(QPoint stored, const QList<QRect>& areas, const QMargins& frame,
                         QSize size)
{
    if (areas.isEmpty()) {
        return stored;
    }
    const QRect whole(stored, size.grownBy(frame));
    const QRect titleBar(stored, QSize(whole.width(), std::max(frame.top(), 1)));
    QRegion screens;
    for (const QRect& area : areas) {
        screens += area;
    }
    qint64 shown = 0;
    for (const QRect& part : QRegion(whole).intersected(screens)) {
        shown += qint64(part.width()) * part.height();
    }
    const qint64 all = qint64(whole.width()) * whole.height();
    if (2 * shown >= all && screens.intersects(titleBar)) {
        return stored;
    }
    // The screen it overlaps most, the primary (the first) when none.
    QRect target = areas.first();
    qint64 most = 0;
    for (const QRect& area : areas) {
        const QRect overlap = area.intersected(whole);
        if (qint64(overlap.width()) * overlap.height() > most) {
            most = qint64(overlap.width()) * overlap.height();
            target = area;
        }
    }
    return nearestWholePosition(whole, target);
}

void keepReachable(QWidget* window)
{
    if (!placesWindows()) {
        return;
    }
    // Until the window is framed, Qt's position of it is that of the frame
    // as asked for.
    if (window->findChild<FrameWatch*>(QLatin1String(kWatchName), Qt::FindDirectChildrenOnly) ==
        nullptr) {
        new FrameWatch(window, window->pos(), Keep::Reachable);
    }
}

QPoint framePosition(const QWidget* window)
{
    return x11FramePosition(window).value_or(window->pos());
}

bool placesWindows()
{
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

} // namespace platform
