#pragma once

// What a screen reader hears of a menu of check marks: each checkable entry
// as a check box, or a radio button when its group keeps exactly one mark,
// with its state. Qt announces every entry as a plain menu item, so an option
// that is off would sound just like Exit.

class QAction;

namespace app {

// Installs the interfaces for every menu that holds a checkable entry when it
// is first looked at; other menus keep Qt's own. Call before a screen reader
// can look (the window calls it as it is built); more calls do nothing.
void installMenuAccessibility();

// Tells a screen reader when the entry's mark changes, whatever changes it: a
// click, a key, or its group clearing it for another. A fresh look would show
// the new state, but a screen reader only speaks on the event.
void announceMarkChanges(QAction* action);

} // namespace app
