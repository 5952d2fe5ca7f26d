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

#include <QComboBox>

namespace zandrel {

// The drop-down of prebuilt addresses. Showing an entry and applying it are two steps here: an entry
// picked in the open list (click or Enter) or Enter on the closed box is `chosen`; the arrow keys and
// typed letters on the closed box only move the shown entry (`browsed`), so that a keyboard user can look
// through the list without reconfiguring the adapter at each key. The mouse wheel over the closed box
// does nothing at all. `left` comes when the focus goes elsewhere (not into the box's own list).
class PrebuiltAddressBox : public QComboBox {
    Q_OBJECT
public:
    PrebuiltAddressBox();

signals:
    void chosen();
    void browsed();
    void left();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void on_activated();

    bool browsing = false;
};

} // namespace zandrel
