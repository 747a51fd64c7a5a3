/*
 * Gives screen readers the roles and check states of menus that hold checkable entries. Two
 * factories decide, object by object: a menu with a checkable entry gets a MarkedMenu, an action
 * listed in such a menu gets a MarkedEntry, and null declines the rest. The two classes reach each
 * other through queryAccessibleInterface, upwards from entry to menu and downwards from menu to
 * entry. Neither keeps a copy of captions or marks, so answers are read from the live action.
 * Changes of a mark go out separately, as events tied to the action's toggled signal.
 */
#include "accessible_menu.h"

#include "accessible_factory.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QActionGroup>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStyle>
#include <QWindow>
#include <algorithm>

namespace app {

namespace {

bool holdsMarks(const QMenu* menu)
{
    // Looked up afresh on each call, so a menu counts only once a checkable entry has been added;
    // an empty menu gives false.
    const QList<QAction*> actions = menu->actions();
    return std::any_of(actions.begin(), actions.end(),
                       [](const QAction* action) { return action->isCheckable(); });
}

// The menu an entry is listed in, when that menu holds check marks.
QMenu* markedMenuOf(const QAction* action)
{
    // An action may be listed in several widgets. Those that are not menus fail the cast, and the
    // first marked menu wins.
    const QList<QObject*> holders = action->associatedObjects();
    for (QObject* holder : holders) {
        auto* menu = qobject_cast<QMenu*>(holder);
        if (menu != nullptr && menu->actions().contains(action) && holdsMarks(menu)) {
            return menu;
        }
    }
    return nullptr;
}

// A caption as read aloud: "&" marks the access key, "&&" is a plain "&".
QString spoken(const QString& caption)
{
    QString text;
    text.reserve(caption.size());
    // "E&xit" becomes "Exit". In "A && B" the first "&" is stepped over and the second copied,
    // giving "A & B". A single "&" at the very end is dropped.
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption.at(i) == QLatin1Char('&')) {
            if (i + 1 >= caption.size() || caption.at(i + 1) != QLatin1Char('&')) {
                continue;
            }
            ++i;
        }
        text += caption.at(i);
    }
    return text;
}

// One entry of a menu of marks. Its role tells a switch from a choice of one,
// and its state carries the mark.
class MarkedEntry final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    MarkedEntry(QMenu* menu, QAction* action) : m_menu(menu), m_action(action) {}

    // The guarded pointers turn null when the menu or the action is destroyed, while a screen
    // reader may still hold this interface. Methods such as rect and role use them unchecked, so
    // this has to be asked first.
    bool isValid() const override { return m_menu != nullptr && m_action != nullptr; }
    QObject* object() const override { return m_action; }
    QWindow* window() const override
    {
        // An action has no window of its own, so the menu's is given; its handle is null until the
        // native window exists.
        const QWidget* native = m_menu != nullptr ? m_menu->window() : nullptr;
        return native != nullptr ? native->windowHandle() : nullptr;
    }

    QAccessibleInterface* parent() const override
    {
        return QAccessible::queryAccessibleInterface(m_menu);
    }
    // A submenu is the entry's single child, at index 0; child and indexOfChild keep to the same
    // rule.
    int childCount() const override { return m_action->menu() != nullptr ? 1 : 0; }
    QAccessibleInterface* child(int index) const override
    {
        return index == 0 && m_action->menu() != nullptr
                   ? QAccessible::queryAccessibleInterface(m_action->menu())
                   : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child != nullptr && m_action->menu() != nullptr &&
                       child->object() == m_action->menu()
                   ? 0
                   : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        QAccessibleInterface* sub = child(0);
        return sub != nullptr && sub->rect().contains(x, y) ? sub : nullptr;
    }

    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Name:
            return spoken(m_action->text());
        case QAccessible::Accelerator:
            // A real shortcut comes first. Without one the caption's access key stands in, so
            // "E&xit" gives Alt+X where the platform has mnemonics.
            return m_action->shortcut().isEmpty()
                       ? QKeySequence::mnemonic(m_action->text()).toString(QKeySequence::NativeText)
                       : m_action->shortcut().toString(QKeySequence::NativeText);
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override
    {
        // actionGeometry counts from the menu's corner, but accessibility wants screen
        // coordinates. An entry at (0, 40) in a menu whose corner is at (300, 200) is reported at
        // (300, 240).
        const QRect place = m_menu->actionGeometry(m_action);
        return place.translated(m_menu->mapToGlobal(QPoint(0, 0)));
    }

    QAccessible::Role role() const override
    {
        if (m_action->isSeparator()) {
            return QAccessible::Separator;
        }
        if (!m_action->isCheckable()) {
            return QAccessible::MenuItem;
        }
        // Only a strictly exclusive group makes a radio button. In an ExclusiveOptional group,
        // such as Close After Add and Minimise After Add, a click can clear the last mark, so
        // those entries are check boxes.
        const QActionGroup* group = m_action->actionGroup();
        return group != nullptr &&
                       group->exclusionPolicy() == QActionGroup::ExclusionPolicy::Exclusive
                   ? QAccessible::RadioButton
                   : QAccessible::CheckBox;
    }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.invisible = !m_menu->isVisible() || !m_action->isVisible();
        // Entries are not widgets and never hold the keyboard focus; the menu's active action
        // stands for it.
        s.focused = m_menu->activeAction() == m_action;
        s.hotTracked = m_menu->style()->styleHint(QStyle::SH_Menu_MouseTracking) != 0;
        s.disabled = m_action->isSeparator() || !m_action->isEnabled();
        s.checkable = m_action->isCheckable();
        s.checked = m_action->isChecked();
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // With two base classes, the action part lies at its own address inside the object. The
        // cast has to happen before the pointer becomes void*, or the caller would use the wrong
        // part.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    QStringList actionNames() const override
    {
        // doAction triggers only what is listed here, so a separator or a disabled entry must
        // offer nothing.
        if (m_action->isSeparator() || !m_action->isEnabled()) {
            return {};
        }
        if (m_action->menu() != nullptr) {
            return {showMenuAction()};
        }
        return {m_action->isCheckable() ? toggleAction() : pressAction()};
    }
    void doAction(const QString& name) override
    {
        if (actionNames().contains(name) && name != showMenuAction()) {
            // trigger takes the same path as a click: handlers of triggered run and an exclusive
            // group moves its mark. setChecked would leave those handlers out.
            m_action->trigger();
        } else if (name == showMenuAction() && m_action->isEnabled()) {
            m_menu->setActiveAction(m_action);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<QMenu> m_menu;
    QPointer<QAction> m_action;
};

// A menu of marks, as Qt's own menu would be but that it counts every entry
// as its child: Qt's finds none but plain items and separators, and a screen
// reader asks the parent where a child stands.
class MarkedMenu final : public QAccessibleWidget {
public:
    explicit MarkedMenu(QMenu* menu) : QAccessibleWidget(menu, QAccessible::PopupMenu) {}

    // Separators count too, so indexes match actions(). In the Options menu the three switches are
    // 0 to 2, the separator 3 and Close After Add 4. child and indexOfChild must use this same
    // numbering.
    int childCount() const override { return int(menu()->actions().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const QList<QAction*> actions = menu()->actions();
        return index >= 0 && index < actions.size()
                   ? QAccessible::queryAccessibleInterface(actions.at(index))
                   : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // Null, an interface whose object is no action, and an action of another menu all give -1.
        const auto* action = child != nullptr ? qobject_cast<QAction*>(child->object()) : nullptr;
        return action != nullptr ? int(menu()->actions().indexOf(action)) : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        // actionAt expects menu coordinates, so the screen point is mapped first. A separator is
        // not returned here, although it has an index as a child.
        QAction* action = menu()->actionAt(menu()->mapFromGlobal(QPoint(x, y)));
        return action != nullptr && !action->isSeparator()
                   ? QAccessible::queryAccessibleInterface(action)
                   : nullptr;
    }

    QString text(QAccessible::Text t) const override
    {
        // The window title fills in only for an empty name; other texts pass through as the base
        // class gives them.
        const QString own = QAccessibleWidget::text(t);
        return own.isEmpty() && t == QAccessible::Name ? menu()->windowTitle() : own;
    }

    // The entry that opens the menu, in the menu bar (or menu) that lists it.
    QAccessibleInterface* parent() const override
    {
        QAction* opener = menu()->menuAction();
        QList<QObject*> holders = opener->associatedObjects();
        // The parent widget is tried first and may be null. A null pointer fails both casts below,
        // so the loop moves on before its actions are read.
        holders.prepend(menu()->parentWidget());
        for (QObject* holder : holders) {
            auto* widget = qobject_cast<QWidget*>(holder);
            if ((qobject_cast<QMenuBar*>(widget) == nullptr &&
                 qobject_cast<QMenu*>(widget) == nullptr) ||
                !widget->actions().contains(opener)) {
                continue;
            }
            QAccessibleInterface* list = QAccessible::queryAccessibleInterface(widget);
            // The entry is found by its object, so nothing depends on the list's children standing
            // in the order of actions().
            for (int i = 0; list != nullptr && i < list->childCount(); ++i) {
                if (QAccessibleInterface* entry = list->child(i); entry->object() == opener) {
                    return entry;
                }
            }
        }
        // Reached when no menu bar or menu lists the opener, as with a context menu.
        return QAccessibleWidget::parent();
    }

private:
    // The cast holds because the constructor accepts nothing but a QMenu.
    QMenu* menu() const { return static_cast<QMenu*>(widget()); }
};

QAccessibleInterface* markedMenu(QObject* object)
{
    auto* menu = qobject_cast<QMenu*>(object);
    return menu != nullptr && holdsMarks(menu) ? new MarkedMenu(menu) : nullptr;
}

// The entry needs its menu as well, since geometry and highlight belong there. An action listed in
// no marked menu is declined.
QAccessibleInterface* markedEntry(QObject* object)
{
    auto* action = qobject_cast<QAction*>(object);
    QMenu* menu = action != nullptr ? markedMenuOf(action) : nullptr;
    return menu != nullptr ? new MarkedEntry(menu, action) : nullptr;
}

} // namespace

void installMenuAccessibility()
{
    // Both are needed: MarkedMenu gets its children through the QAction factory, and MarkedEntry
    // its parent through the QMenu one.
    platform::installAccessible("QMenu", markedMenu);
    platform::installAccessible("QAction", markedEntry);
}

void announceMarkChanges(QAction* action)
{
    // The action is sender and context at once, so the connection ends with it. triggered would
    // miss marks set by setChecked or cleared by the group.
    QObject::connect(action, &QAction::toggled, action, [action] {
        if (!QAccessible::isActive()) {
            return;
        }
        QAccessible::State changed;
        // The flag says which state changed, not its new value, so it is set even when a mark is
        // cleared; the listener then reads state().
        changed.checked = true;
        QAccessibleStateChangeEvent event(action, changed);
        QAccessible::updateAccessibility(&event);
    });
}

} // namespace app
