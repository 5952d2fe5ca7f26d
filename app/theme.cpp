#include "app/theme.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <stdexcept>

namespace zandrel {
namespace {

// The sheet and the themes are compiled into the program, so the look does not depend on the working
// directory, which holds only the user's files and the two images.
const QString THEME_FOLDER = QStringLiteral(":/zandrel/themes/");
const QString SHEET_TEMPLATE = QStringLiteral(":/zandrel/themes/material.qss");

QByteArray read_resource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("no theme resource " + path.toStdString());
    return file.readAll();
}

QHash<QString, QString> read_colours(const QString& theme) {
    QXmlStreamReader xml(read_resource(THEME_FOLDER + theme));
    QHash<QString, QString> colours;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("theme"))
            continue;
        if (xml.name() == QLatin1String("color")) {
            QString name = xml.attributes().value(QLatin1String("name")).toString();
            colours.insert(name, xml.readElementText().trimmed());
        } else {
            xml.skipCurrentElement();
        }
    }
    if (xml.hasError())
        throw std::runtime_error("theme " + theme.toStdString() +
                                 " does not parse: " + xml.errorString().toStdString());
    return colours;
}

} // namespace

QString theme_style_sheet(const QString& theme) {
    const QHash<QString, QString> colours = read_colours(theme);
    const QString sheet = QString::fromUtf8(read_resource(SHEET_TEMPLATE));
    static const QRegularExpression placeholder(QStringLiteral("\\{\\{([a-z_]+)\\}\\}"));
    QString result;
    qsizetype copied = 0;
    for (auto it = placeholder.globalMatch(sheet); it.hasNext();) {
        QRegularExpressionMatch match = it.next();
        auto colour = colours.find(match.captured(1));
        if (colour == colours.end())
            throw std::runtime_error("theme " + theme.toStdString() + " has no colour " +
                                     match.captured(1).toStdString());
        result += QStringView(sheet).mid(copied, match.capturedStart() - copied);
        result += *colour;
        copied = match.capturedEnd();
    }
    result += QStringView(sheet).mid(copied);
    return result;
}

void apply_stylesheet(QApplication& application, const QString& theme) {
    application.setStyleSheet(theme_style_sheet(theme));
}

} // namespace zandrel
