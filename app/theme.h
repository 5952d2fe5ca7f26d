#pragma once

#include <QString>

class QApplication;

namespace zandrel {

// The style sheet built from a theme file shipped inside the program ("dark_amber.xml"): the theme's
// colours put into the Material-style sheet template. Throws std::runtime_error for an unknown theme or
// a theme file that does not parse.
QString theme_style_sheet(const QString& theme);

// Sets theme_style_sheet(theme) on the whole application.
void apply_stylesheet(QApplication& application, const QString& theme);

} // namespace zandrel
