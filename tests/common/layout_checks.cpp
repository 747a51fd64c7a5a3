/*
 * Walks a widget tree depth first and fails the running Qt test at the first layout fault it
 * meets. For one parent, controlsIn picks the children to check, verifyControlsFit compares their
 * rectangles, and verifyCaption measures their text against the room the widget or its style
 * gives. A QVERIFY2 failure returns only from the function it stands in, so verifyControlsFit asks
 * QTest::currentTestFailed() after each nested call and stops there.
 */
#include "layout_checks.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTest>

namespace layout {
namespace {

QString describe(const QWidget* widget)
{
    const QRect g = widget->geometry();
    return QStringLiteral("%1 at %2,%3 %4x%5")
        .arg(widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                            : widget->objectName())
        .arg(g.x())
        .arg(g.y())
        .arg(g.width())
        .arg(g.height());
}

QList<const QWidget*> controlsIn(const QWidget* parent)
{
    QList<const QWidget*> controls;
    // A child that is a window has screen coordinates, not the parent's, so it is left out.
    // isVisibleTo asks whether the child would show along with the parent, so controls count even
    // before the window is shown, while hidden ones do not.
    for (const QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!child->isWindow() && child->isVisibleTo(parent))
            controls << child;
    }
    return controls;
}

// Where the style draws the caption of a frame.
QRect groupCaptionRect(const QGroupBox* box)
{
    // The option is filled by hand because QGroupBox::initStyleOption is protected; the style
    // places the label from the title, alignment and flatness set here.
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.textAlignment = box->alignment();
    option.lineWidth = 1;
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (box->isFlat())
        option.features |= QStyleOptionFrame::Flat;
    return box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel,
                                        box);
}

// The room a push button's style leaves for its caption.
QRect buttonContentsRect(const QPushButton* button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    if (button->autoDefault())
        option.features |= QStyleOptionButton::AutoDefaultButton;
    if (button->isDefault())
        option.features |= QStyleOptionButton::DefaultButton;
    return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
}

void verifyCaption(const QWidget* control)
{
    QString caption;
    QRect room;
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
        caption = label->text();
        room = label->contentsRect();
    } else if (const auto* button = qobject_cast<const QPushButton*>(control)) {
        // The ampersand marks the shortcut key and takes no width on screen, so "&Add" is measured
        // as "Add".
        caption = button->text().remove(QLatin1Char('&'));
        room = buttonContentsRect(button);
    } else if (const auto* box = qobject_cast<const QGroupBox*>(control)) {
        const QRect drawn = groupCaptionRect(box);
        QVERIFY2(box->rect().contains(drawn),
                 qPrintable(QStringLiteral("the caption of %1 is drawn at %2,%3 %4x%5")
                                .arg(describe(box))
                                .arg(drawn.x())
                                .arg(drawn.y())
                                .arg(drawn.width())
                                .arg(drawn.height())));
        // A child's geometry is in the box's coordinates, as is the rectangle from the style, so
        // the two compare without mapping.
        for (const QWidget* inside : controlsIn(box)) {
            QVERIFY2(!inside->geometry().intersects(drawn),
                     qPrintable(describe(inside) + QStringLiteral(" covers the caption of ") +
                                describe(box)));
        }
        caption = box->title().remove(QLatin1Char('&'));
        room = box->rect();
    } else {
        // Other kinds of control have no caption check, but verifyControlsFit still goes on to
        // their children.
        return;
    }
    const QFontMetrics metrics(control->font());
    const QString where = describe(control) + QStringLiteral(": \"") + caption +
                          QStringLiteral("\" needs %1x%2, has %3x%4")
                              .arg(metrics.horizontalAdvance(caption))
                              .arg(metrics.height())
                              .arg(room.width())
                              .arg(room.height());
    // An exact fit passes: a caption 60 wide in a room of 60 is whole, in a room of 59 it fails.
    QVERIFY2(metrics.horizontalAdvance(caption) <= room.width(), qPrintable(where));
    QVERIFY2(metrics.height() <= room.height(), qPrintable(where));
}

} // namespace

void verifyControlsFit(const QWidget* area)
{
    const QList<const QWidget*> controls = controlsIn(area);
    for (qsizetype i = 0; i < controls.size(); ++i) {
        const QWidget* control = controls.at(i);
        QVERIFY2(
            area->rect().contains(control->geometry()),
            qPrintable(describe(control) + QStringLiteral(" reaches outside ") + describe(area)));
        // Starting at i + 1 takes each pair once. Touching is no overlap: a control at x 0 with
        // width 10 covers 0 to 9, so a neighbour may start at 10.
        for (qsizetype j = i + 1; j < controls.size(); ++j) {
            QVERIFY2(!control->geometry().intersects(controls.at(j)->geometry()),
                     qPrintable(describe(control) + QStringLiteral(" overlaps ") +
                                describe(controls.at(j))));
        }
        verifyCaption(control);
        if (QTest::currentTestFailed())
            return;
        verifyControlsFit(control);
        if (QTest::currentTestFailed())
            return;
    }
}

} // namespace layout
