#include "config/images.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstring>

namespace zandrel {

QString image_file(const char* name) {
    const QString file = QString::fromLatin1(name);
    if (QFileInfo::exists(file))
        return file;
#ifdef ZANDREL_INSTALLED_DATA_DIR
    const QString installed = QDir(QStringLiteral(ZANDREL_INSTALLED_DATA_DIR)).filePath(file);
#else
    // Windows: the images are installed beside the program.
    const QString installed = QDir(QCoreApplication::applicationDirPath()).filePath(file);
#endif
    return QFileInfo::exists(installed) ? installed : file;
}

QIcon image_icon(const char* name) {
#ifdef _WIN32
    // Qt for Windows here has no SVG support: the logo comes from the PNG compiled into the program.
    if (std::strcmp(name, "logo.svg") == 0)
        return QIcon(QStringLiteral(":/zandrel/windows/logo.png"));
#endif
    const QString file = image_file(name);
    return QFileInfo::exists(file) ? QIcon(file) : QIcon();
}

} // namespace zandrel
