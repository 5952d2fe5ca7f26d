#include "app/custom_ui.h"

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QWheelEvent>

namespace zandrel {

QLineEditPlaceholder::QLineEditPlaceholder() {
    connect(this, &QLineEdit::textChanged, this, &QLineEditPlaceholder::on_text_changed);
    on_text_changed(text());
}

void QLineEditPlaceholder::on_text_changed(const QString& text) {
    setStyleSheet(text.isEmpty() ? QString::fromLatin1(EMPTY_STYLE_SHEET) : QString());
}

PrebuiltAddressBox::PrebuiltAddressBox() {
    // activated comes for every pick in the open list, also of the entry already shown, and for the keys
    // of the closed box; the latter are told apart by the flag set around their handling.
    connect(this, &QComboBox::activated, this, &PrebuiltAddressBox::on_activated);
}

void PrebuiltAddressBox::on_activated() {
    if (browsing)
        emit browsed();
    else
        emit chosen();
}

void PrebuiltAddressBox::keyPressEvent(QKeyEvent* event) {
    const bool closed = !view() || !view()->isVisible();
    if (closed && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        emit chosen();
        return;
    }
    browsing = closed;
    QComboBox::keyPressEvent(event);
    browsing = false;
}

void PrebuiltAddressBox::wheelEvent(QWheelEvent* event) {
    event->ignore();
}

void PrebuiltAddressBox::focusOutEvent(QFocusEvent* event) {
    QComboBox::focusOutEvent(event);
    if (event->reason() != Qt::PopupFocusReason)
        emit left();
}

} // namespace zandrel
