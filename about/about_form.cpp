#include "about_form.h"

#include "accessible_factory.h"
#include "screen_fit.h"
#include "twips.h"

#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>

namespace {

// The form's face: a plain sans-serif at 8.25 points.
QFont formFont()
{
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(8.25);
    return font;
}

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, const QRect& where)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setFocusPolicy(Qt::NoFocus);
    label->setGeometry(where);
    return label;
}

} // namespace

AboutForm::AboutForm(QWidget* parent) : QWidget(parent, Qt::Window)
{
    platform::installAccessible("AboutForm", platform::accessibleWindow);
    setObjectName(QStringLiteral("AboutForm"));
    setWindowTitle(QStringLiteral("About Tapstash"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFont(formFont());

    const double dpi = platform::logicalDpi();
    resize(platform::twipsToPixels(4590, dpi), platform::twipsToPixels(3180, dpi));
    move(platform::twipsToPixels(5145, dpi), platform::twipsToPixels(5325, dpi));

    // Fixed places, no layout: resizing the window leaves the controls put.
    m_title = makeLabel(this, "Label1", QStringLiteral("Tapstash (Release R03)"),
                        platform::twipsRect(840, 120, 3375, 255));
    QFont titleFont = formFont();
    titleFont.setBold(true);
    titleFont.setUnderline(true);
    m_title->setFont(titleFont);

    m_notice =
        makeLabel(this, "Label2", QStringLiteral("\u00A9 Tapstash makers. Shareware: $5, please."),
                  platform::twipsRect(120, 720, 3975, 255));
    m_description =
        makeLabel(this, "Label3", QStringLiteral("Quickly add bookmarks to Netscape 2.0 or above"),
                  platform::twipsRect(120, 1200, 4095, 255));

    m_close = new QPushButton(QStringLiteral("&Close"), this);
    m_close->setObjectName(QStringLiteral("CloseButton"));
    m_close->setGeometry(platform::twipsRect(1800, 2400, 975, 615));
    // Outside a dialog the default flag only makes Enter press the button
    // while it has the focus; keyPressEvent covers the rest of the window.
    m_close->setDefault(true);
    connect(m_close, &QPushButton::clicked, this, &QWidget::hide);
}

void AboutForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Hiding gave the focus away; each opening starts on "&Close".
    m_close->setFocus(Qt::ActiveWindowFocusReason);
    // At a large scale the design position would put part of it off the
    // screen. A restore from minimised is the user's placement: left alone.
    if (!event->spontaneous()) {
        platform::keepOnScreen(this);
    }
}

void AboutForm::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            m_close->click();
            return;
        }
    }
    // Esc included: the window has no cancel button.
    QWidget::keyPressEvent(event);
}
