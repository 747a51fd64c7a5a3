#pragma once

// The program's own accessible interfaces, where Qt's tell a screen reader
// too little: one factory installed with Qt for all of them, and a maker per
// class.

class QAccessibleInterface;
class QObject;

namespace platform {

// Builds the interface of an object of the class it was installed for, or
// gives null to leave the object to Qt.
using AccessibleMaker = QAccessibleInterface* (*)(QObject* object);

// Objects of the class `className` (Qt's class name, namespace included), and
// of the classes derived from it that have no maker of their own, get the
// interface `make` builds. A class keeps the first maker it was given. Call
// before a screen reader can look.
void installAccessible(const char* className, AccessibleMaker make);

// A maker for a top-level widget that is a window to a screen reader, which
// takes a window for one by its role: a plain QWidget would pass for a filler
// inside some other window.
QAccessibleInterface* accessibleWindow(QObject* object);

} // namespace platform
