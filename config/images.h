#pragma once
// The two images of the windows ("logo.svg", "check.png") are read from the working folder, where a
// user may put their own; the installed program falls back to the copies the package installed.

#include <QIcon>
#include <QString>

namespace zandrel {

// The path to load the named image from: the working folder's file when it exists, else the installed
// copy when that exists, else the bare name (which then loads nothing, as a missing image should).
QString image_file(const char* name);

// The named image as an icon; a missing image gives no icon and no message. On Windows the logo is
// the PNG compiled into the program, as that build cannot read SVG.
QIcon image_icon(const char* name);

} // namespace zandrel
