// The program's own start-up (elevation check, application, main window, show, theme), ending at the
// window's first paint: it then writes "painted" to standard output and quits.

#include "app/application.h"
#include "app/main_window.h"
#include "bench/app/first_paint.h"

int main(int argc, char** argv) {
    zandrel_bench::FirstPaint first_paint;
    return zandrel::run_application(
        argc, argv, [&](zandrel::MainWindow& window) { window.installEventFilter(&first_paint); });
}
