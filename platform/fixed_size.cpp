#include "fixed_size.h"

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

class FixedSizeWatch final : public QObject {
public:
    explicit FixedSizeWatch(QWidget* window) : QObject(window), m_window(window)
    {
        window->installEventFilter(this);
        writeHints(window);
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
        // once Qt is done with the change that brought it.
        case QEvent::WindowStateChange:
            if (m_window->windowState() & kLarger) {
                QTimer::singleShot(0, this, [this] {
                    m_window->setWindowState(m_window->windowState() & ~kLarger);
                });
            }
            break;
        case QEvent::Resize:
            if (!holdsItsSize()) {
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
