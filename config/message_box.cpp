/*
 * Shows the modal boxes, each of which holds up its caller in a nested event loop until it is
 * closed. Only ask_question hands back an answer.
 */
#include "config/message_box.h"

#include "config/images.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPixmap>
#include <utility>

namespace zandrel {

void show_success_message(const QString& text) {
    QMessageBox box;
    const QPixmap check(image_file("check.png"));
    // The proportions are not kept: a 64 x 32 image is squeezed to a square.
    if (!check.isNull())
        box.setIconPixmap(check.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    box.setText(text);
    box.setWindowTitle(QStringLiteral("Zandrel"));
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowIcon(image_icon("logo.svg"));
    box.exec();
}

void show_warning_message(QWidget* owner, const QString& text) {
    QMessageBox::warning(owner, QStringLiteral("Zandrel"), text, QMessageBox::Ok);
}

QMessageBox::StandardButton ask_question(QWidget* owner, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton preset) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Zandrel"), text, buttons, owner);
    // Qt's own words for the standard buttons are English unless a translation is loaded.
    const std::pair<QMessageBox::StandardButton, const char*> labels[] = {
        {QMessageBox::Yes, "&Ja"}, {QMessageBox::No, "&Nein"}, {QMessageBox::Cancel, "&Abbrechen"}};
    // button() returns null for a standard button the caller did not request, so the whole table
    // can be tried.
    for (const auto& [button, label] : labels)
        if (QAbstractButton* shown = box.button(button))
            shown->setText(QString::fromUtf8(label));
    box.setDefaultButton(preset);
    box.setEscapeButton(buttons.testFlag(QMessageBox::Cancel) ? QMessageBox::Cancel : QMessageBox::No);
    box.exec();
    const auto answer = box.standardButton(box.clickedButton());
    // A box closed without a button press has no clicked button, which standardButton() reports as
    // NoButton. That counts as Cancel, so callers can receive Cancel even where they did not offer
    // it.
    return answer == QMessageBox::NoButton ? QMessageBox::Cancel : answer;
}

} // namespace zandrel
