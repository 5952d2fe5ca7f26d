#pragma once
// What the start-up benchmark's programs share: the moment of the first paint, which ends each run,
// and the bare baseline window.

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>

namespace zandrel_bench {

// Watches a window: at its first paint writes "painted" to standard output, for the driver that
// timed the start, and quits the event loop.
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

// A bare QMainWindow of the program's minimum size, shown and painted once; with text, one line of it
// as the central widget.
inline int run_bare_window(int argc, char** argv, bool with_text) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.setMinimumSize(720, 400);
    if (with_text)
        window.setCentralWidget(new QLabel(QStringLiteral("IP-Adresse")));
    FirstPaint first_paint;
    window.installEventFilter(&first_paint);
    window.show();
    return application.exec();
}

} // namespace zandrel_bench
