#include "config/message_box.h"

#include "config/images.h"

#include <QMessageBox>
#include <QPixmap>

namespace zandrel {

void show_success_message(const QString& text) {
    QMessageBox box;
    const QPixmap check(image_file("check.png"));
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

} // namespace zandrel
