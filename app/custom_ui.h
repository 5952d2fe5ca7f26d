#pragma once

#include <QLineEdit>

namespace zandrel {

// A line edit that dims its text colour while it is empty, so that a placeholder such as "[DHCP]" reads
// differently from a value. While it holds text, its own style sheet is empty and the theme's colour
// applies.
class QLineEditPlaceholder : public QLineEdit {
    Q_OBJECT
public:
    QLineEditPlaceholder();

    static constexpr const char* EMPTY_STYLE_SHEET = "color: rgba(255, 215, 64, 0.4);";

public slots:
    void on_text_changed(const QString& text);
};

} // namespace zandrel
