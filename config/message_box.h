#pragma once
// The program's two message boxes. Both windows offer them as display_success_message and
// display_warning_message; this is the one place that builds them.

#include <QMessageBox>
#include <QString>

class QWidget;

namespace zandrel {

// A modal box of its own, without owner window: the image "check.png" scaled to exactly 32 x 32
// pixels, the text, the title "Zandrel", the single button OK and the window icon "logo.svg". A
// missing image leaves the box without it. Returns once the user has closed the box.
void show_success_message(const QString& text);

// The standard modal warning box owned by owner, with the title "Zandrel", the text and the single
// button OK. Returns once the user has closed the box.
void show_warning_message(QWidget* owner, const QString& text);

// A modal question owned by owner, with the title "Zandrel", the text and the given standard buttons
// labelled in German ("&Ja", "&Nein", "&Abbrechen"); `preset` is the button Enter presses. Escape and the
// box's close button answer with Cancel where the box has it, else with No. Returns the button pressed.
QMessageBox::StandardButton ask_question(QWidget* owner, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton preset);

} // namespace zandrel
