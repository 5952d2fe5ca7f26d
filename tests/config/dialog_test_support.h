#pragma once
// Shared by the dialog and table model tests: an offscreen application, a working directory of the
// test's own (the state files live in the working directory) and an answerer for modal message boxes.

#include "adapter/fake_backend.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <ostream>

// Readable failure output for Qt texts (found by argument-dependent lookup: the types are global).
inline std::ostream& operator<<(std::ostream& os, const QString& text) {
    return os << text.toStdString();
}
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* os) {
    *os << '[' << texts.join(QStringLiteral("|")).toStdString() << ']';
}

namespace zandrel_test {

// Presses OK on every message box that becomes the active modal widget while it lives, and keeps what
// each box said. A dialog shown modally is passed over, so it can sit in exec() underneath.
class BoxAnswerer {
public:
    struct Box {
        QString text;
        QString title;
        QMessageBox::Icon icon;
        bool has_owner;
        bool has_icon_pixmap;
    };

    BoxAnswerer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(5);
    }

    const QList<Box>& boxes() const { return boxes_; }
    QStringList texts() const {
        QStringList texts;
        for (const auto& box : boxes_)
            texts << box.text;
        return texts;
    }

private:
    void answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        boxes_.append({box->text(), box->windowTitle(), box->icon(), box->parentWidget() != nullptr,
                       !box->iconPixmap().isNull()});
        box->button(QMessageBox::Ok)->click();
    }

    QTimer timer_;
    QList<Box> boxes_;
};

// Every test runs in an empty working directory of its own and with an empty fake adapter backend.
class WorkingDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        previous_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        zandrel::fake::reset();
    }
    void TearDown() override {
        QDir::setCurrent(previous_);
        zandrel::fake::reset();
    }

    static QByteArray read_file(const QString& name) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }
    static void write_file(const QString& name, const QByteArray& bytes) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

private:
    QTemporaryDir dir_;
    QString previous_;
};

} // namespace zandrel_test
