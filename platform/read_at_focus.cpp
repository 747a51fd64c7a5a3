#include "read_at_focus.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace platform {

namespace {

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::InputMethod:
        return true;
    default:
        return false;
    }
}

} // namespace

bool ReadAtFocus::onWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

ReadAtFocus::ReadAtFocus(QWidget* window, std::function<void()> read, bool needsFocus)
    : QObject(window), m_window(window), m_read(std::move(read)), m_needsFocus(needsFocus)
{
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &ReadAtFocus::focusWindowChanged);
}

void ReadAtFocus::readDone()
{
    const QWindow* native = m_window->windowHandle();
    if (m_pending || !m_needsFocus ||
        (native != nullptr && QGuiApplication::focusWindow() == native)) {
        return;
    }
    m_pending = true;
    // Input anywhere in the program's windows counts; watched only meanwhile.
    qApp->installEventFilter(this);
}

void ReadAtFocus::drop()
{
    if (m_pending) {
        m_pending = false;
        qApp->removeEventFilter(this);
    }
}

void ReadAtFocus::focusWindowChanged(QWindow* focused)
{
    if (m_pending && focused != nullptr && focused == m_window->windowHandle()) {
        drop();
        m_read();
    }
}

bool ReadAtFocus::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    const bool input = isUserInput(type) && watched->isWidgetType();
    const bool away =
        watched == m_window &&
        (type == QEvent::WindowDeactivate ||
         (type == QEvent::WindowStateChange && (m_window->windowState() & Qt::WindowMinimized)));
    if (input || away)
        drop();
    return false;
}

} // namespace platform
