// A second, informative baseline for the start-up benchmark: the bare QMainWindow of the same minimum size
// with one line of text as its central widget. The bare window paints no text, so Qt sets up the font
// system (fontconfig's configuration, the first font and its shaper) only after its first paint, at exit;
// any window that shows a word pays that before painting. This program shows how much of the gap that is.

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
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
    QApplication application(argc, argv);
    QMainWindow window;
    window.setMinimumSize(720, 400);
    window.setCentralWidget(new QLabel(QStringLiteral("IP-Adresse")));
    FirstPaint first_paint;
    window.installEventFilter(&first_paint);
    window.show();
    return application.exec();
}
