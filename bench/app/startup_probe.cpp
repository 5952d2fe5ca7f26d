// The program's own start-up (elevation check, application, main window, show, theme), ending at the
// window's first paint: it then writes "painted" to standard output and quits.

#include "app/application.h"
#include "app/main_window.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <cstdio>

namespace {

class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            std::fputs("painted\n", stdout);
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen_ = false;
};

} // namespace

int main(int argc, char** argv) {
    FirstPaint first_paint;
    return zandrel::run_application(argc, argv,
                                    [&](MainWindow& window) { window.installEventFilter(&first_paint); });
}
