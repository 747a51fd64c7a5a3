#pragma once

// What the twips positions alone do not show about a window laid out by
// hand: a control that reaches outside its parent, two controls on top of
// each other, a caption cut short in the font the window chose.

class QWidget;

namespace layout {

// Fails the running test at the first fault among the controls under `area`,
// at every depth: each lies inside its parent, no two siblings overlap, and
// the caption of each label, push button and frame shows whole, in the
// control's own font, in the room its style leaves for it. A frame's caption
// also stays clear of the controls in the frame.
void verifyControlsFit(const QWidget* area);

} // namespace layout
