/*
 * Makes Enter and Return click a push button, through an event filter on the button that handles
 * the key press before the button or its dialog does.
 */
#include "config/enter_presses_button.h"

#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QPushButton>

namespace zandrel {

namespace {

// Lives as the button's child, so it goes with the button.
class EnterPressesButton : public QObject {
public:
    explicit EnterPressesButton(QPushButton* button)
        : QObject(button) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* button = qobject_cast<QPushButton*>(watched);
        if (button && event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // Repeats from a held key go on to normal handling, so holding Enter clicks once.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat()) {
                if (button->isEnabled())
                    button->click();
                // Consumed for a disabled button too, so the key does not travel on to the dialog.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void press_on_enter(QPushButton* button) {
    button->setAutoDefault(false);
    button->installEventFilter(new EnterPressesButton(button));
}

} // namespace zandrel
