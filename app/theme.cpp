#include "app/theme.h"

#include <QApplication>
#include <QFile>
#include <QHash>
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

// The characters of a colour name in the sheet template: what "[a-z_]+" matched before.
bool is_name_character(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('_');
}

} // namespace

QString theme_style_sheet(const QString& theme) {
    const QHash<QString, QString> colours = read_colours(theme);
    const QString sheet = QString::fromUtf8(read_resource(SHEET_TEMPLATE));
    // A plain scan for "{{name}}" rather than a regular expression: compiling one at start-up costs more
    // time and memory than the whole substitution.
    const QLatin1String open("{{"), close("}}");
    QString result;
    result.reserve(sheet.size());
    qsizetype copied = 0;
    for (qsizetype start = sheet.indexOf(open); start >= 0; start = sheet.indexOf(open, start + 1)) {
        const qsizetype name_start = start + open.size();
        qsizetype name_end = name_start;
        while (name_end < sheet.size() && is_name_character(sheet[name_end]))
            ++name_end;
        if (name_end == name_start || !QStringView(sheet).mid(name_end).startsWith(close))
            continue; // braces that are not a placeholder stay as written
        const QString name = sheet.mid(name_start, name_end - name_start);
        auto colour = colours.find(name);
        if (colour == colours.end())
            throw std::runtime_error("theme " + theme.toStdString() + " has no colour " + name.toStdString());
        result += QStringView(sheet).mid(copied, start - copied);
        result += *colour;
        copied = name_end + close.size();
        start = copied - 1;
    }
    result += QStringView(sheet).mid(copied);
    return result;
}

void apply_stylesheet(QApplication& application, const QString& theme) {
    application.setStyleSheet(theme_style_sheet(theme));
}

} // namespace zandrel
