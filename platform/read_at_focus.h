#pragma once

// A Wayland compositor offers the clipboard only to a client whose window has
// the keyboard focus, so a read made before the window has it finds nothing.
// Such a read is made once more when the focus first arrives after it, and at
// no other time.

#include <QObject>
#include <functional>

class QWidget;
class QWindow;

namespace platform {

class ReadAtFocus final : public QObject {
public:
    // `read` is the read to make again; the watch belongs to `window`.
    // `needsFocus`: whether the clipboard waits for the focus (Wayland).
    ReadAtFocus(QWidget* window, std::function<void()> read, bool needsFocus = onWayland());
    static bool onWayland();

    // Call after each read: when it came before the window had the keyboard
    // focus (under Wayland only), it is made once more when the focus comes.
    // The next minimise, deactivation or input of the user drops it.
    void readDone();
    bool pending() const { return m_pending; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void focusWindowChanged(QWindow* focused);
    void drop();

    QWidget* m_window;
    std::function<void()> m_read;
    bool m_needsFocus;
    bool m_pending = false;
};

} // namespace platform
