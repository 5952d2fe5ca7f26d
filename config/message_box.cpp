#include "config/message_box.h"

#include "config/images.h"

#include <QFileInfo>
#include <QIcon>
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
    const QString logo = image_file("logo.svg");
    if (QFileInfo::exists(logo))
        box.setWindowIcon(QIcon(logo));
    box.exec();
}

void show_warning_message(QWidget* owner, const QString& text) {
    QMessageBox::warning(owner, QStringLiteral("Zandrel"), text, QMessageBox::Ok);
}

} // namespace zandrel
