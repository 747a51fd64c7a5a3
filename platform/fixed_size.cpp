#include "fixed_size.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace platform {

namespace {

// The values Motif window managers and their successors agree on.
constexpr std::uint32_t kFunctionsFlag = 1U << 0;
constexpr std::uint32_t kDecorationsFlag = 1U << 1;
constexpr std::uint32_t kFunctionAll = 1U << 0;
constexpr std::uint32_t kFunctionResize = 1U << 1;
constexpr std::uint32_t kFunctionMaximize = 1U << 4;
constexpr std::uint32_t kDecorationAll = 1U << 0;
constexpr std::uint32_t kDecorationResizeHandles = 1U << 2;
constexpr std::uint32_t kDecorationMaximize = 1U << 6;

// Takes `taken` out of a field; with `all` set the field lists what is taken
// away instead of what is offered.
std::uint32_t without(std::uint32_t field, std::uint32_t all, std::uint32_t taken)
{
    return (field & all) != 0 ? field | taken : field & ~taken;
}

// Rewrites the window's hints without resizing, from those Qt wrote.
void writeHints(const QWidget* window)
{
    const std::optional<MotifHints> hints = x11MotifHints(window);
    if (hints && withoutResizing(*hints) != *hints) {
        setX11MotifHints(window, withoutResizing(*hints));
    }
}

class FixedSizeWatch final : public QObject, public QAbstractNativeEventFilter {
public:
    explicit FixedSizeWatch(QWidget* window) : QObject(window), m_window(window)
    {
        window->installEventFilter(this);
        QCoreApplication::instance()->installNativeEventFilter(this);
        writeHints(window);
    }
    ~FixedSizeWatch() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    FixedSizeWatch(const FixedSizeWatch&) = delete;
    FixedSizeWatch& operator=(const FixedSizeWatch&) = delete;

    // The X window as it really is, whatever Qt believes of it: a window
    // manager may maximise it in one direction only, which Qt reports as no
    // state, or leave it elsewhere when it takes a maximise back.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t" || !x11IsGeometryEvent(m_window, message)) {
            return false;
        }
        if (m_asked && x11EventAfter(message, *m_asked)) {
            m_asked.reset();
        }
        if (!m_checkDue) {
            m_checkDue = true;
            QTimer::singleShot(0, this, &FixedSizeWatch::checkX11);
        }
        return false;
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window) {
            return false;
        }
        switch (event->type()) {
        // Qt has just created the native window, or set its flags again
        // (which a new parent or new flags do), and is about to map it.
        case QEvent::WinIdChange:
        case QEvent::ParentChange:
        case QEvent::Show:
            writeHints(m_window);
            break;
        // Some window managers maximise from their window menu, or take another
        // program's resize request, whatever the hints: put the window back,
        // once Qt is done with the change that brought it. On X11 the X window
        // itself is watched (checkX11) and does both: there Qt's resize would
        // send its own copy of the position with the size, which can still be
        // where a maximise had the window, and move it there for good.
        case QEvent::WindowStateChange:
            if ((m_window->windowState() & kLarger) && !onX11()) {
                QTimer::singleShot(0, this, [this] {
                    m_window->setWindowState(m_window->windowState() & ~kLarger);
                });
            }
            break;
        case QEvent::Resize:
            if (!holdsItsSize() && !onX11()) {
                QTimer::singleShot(0, this, [this] {
                    if (!holdsItsSize() && !(m_window->windowState() & kLarger)) {
                        m_window->resize(m_window->minimumSize());
                    }
                });
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    // Puts the window back at its fixed size and where it stood before, once
    // the window manager has taken back a larger state; the position kept is
    // where the window stood last at its fixed size in a frame of its size.
    // A window manager that will not have it back is asked a few times only.
    void checkX11()
    {
        m_checkDue = false;
        if (m_window->minimumSize() != m_window->maximumSize() || !m_window->isVisible()) {
            return;
        }
        const std::optional<X11Standing> standing = x11Standing(m_window);
        if (!standing) {
            return;
        }
        const bool away = m_undoing && m_kept && standing->client != *m_kept;
        if (!standing->enlarged() && !away) {
            keep(*standing);
            return;
        }
        // Until the window has stood at its size once, it is still being
        // placed and framed: only a larger state is taken back.
        if (!m_kept) {
            if (standing->larger) {
                x11RemoveLarger(m_window);
            }
            return;
        }
        m_undoing = true;
        // Events from before the last request still come in while the window
        // manager is at work: asking again on them would wear the tries out.
        if (m_asked) {
            return;
        }
        if (++m_tries > kMaxTries) {
            // As the window manager will have it, from here on.
            keep(*standing);
            return;
        }
        // The window manager has carried out the last configure, at the
        // window's size, but put the window elsewhere: it reads a configure's
        // position its own way (i3 as the client area's whatever the gravity),
        // and asking by as much the other way puts the window where it is
        // meant to be.
        if (m_configured && !standing->enlarged()) {
            m_shift += *m_kept - standing->client;
        }
        m_configured = !standing->larger;
        if (standing->larger) {
            m_asked = x11RemoveLarger(m_window);
        } else {
            m_asked = x11ConfigureClient(m_window, *m_kept + m_shift);
        }
    }

    void keep(const X11Standing& standing)
    {
        m_undoing = false;
        m_tries = 0;
        m_asked.reset();
        m_configured = false;
        m_kept = standing.client;
    }

    static constexpr int kMaxTries = 8;

    // The states a window manager may offer whatever the hints (icewm's menu
    // offers full screen).
    static constexpr Qt::WindowStates kLarger = Qt::WindowMaximized | Qt::WindowFullScreen;

    // True also for a window of no fixed size, which is not this watch's to keep.
    bool holdsItsSize() const
    {
        const QSize fixed = m_window->minimumSize();
        return fixed != m_window->maximumSize() || m_window->size() == fixed;
    }

    QWidget* m_window;
    bool m_checkDue = false;
    bool m_undoing = false;
    int m_tries = 0;
    std::optional<QPoint> m_kept;
    // The last request to the window manager, until an event comes after it.
    std::optional<std::uint32_t> m_asked;
    // Whether the last request was a configure, and how far off this window
    // manager puts a configured window, in device pixels.
    bool m_configured = false;
    QPoint m_shift;
};

} // namespace

MotifHints withoutResizing(MotifHints hints)
{
    if ((hints.flags & kFunctionsFlag) == 0) {
        hints.flags |= kFunctionsFlag;
        hints.functions = kFunctionAll;
    }
    if ((hints.flags & kDecorationsFlag) == 0) {
        hints.flags |= kDecorationsFlag;
        hints.decorations = kDecorationAll;
    }
    hints.functions = without(hints.functions, kFunctionAll, kFunctionResize | kFunctionMaximize);
    hints.decorations =
        without(hints.decorations, kDecorationAll, kDecorationResizeHandles | kDecorationMaximize);
    return hints;
}

void holdFixedSize(QWidget* window)
{
    new FixedSizeWatch(window);
}

} // namespace platform
