#include "app/custom_ui.h"

namespace zandrel {

QLineEditPlaceholder::QLineEditPlaceholder() {
    connect(this, &QLineEdit::textChanged, this, &QLineEditPlaceholder::on_text_changed);
    on_text_changed(text());
}

void QLineEditPlaceholder::on_text_changed(const QString& text) {
    setStyleSheet(text.isEmpty() ? QString::fromLatin1(EMPTY_STYLE_SHEET) : QString());
}

} // namespace zandrel
