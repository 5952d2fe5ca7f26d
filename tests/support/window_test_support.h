#pragma once
// Shared by the window and dialog tests: a working directory of the test's own (the state files live
// there) with a scripted fake of the adapter seam, an answerer for modal message boxes, a wait that
// keeps the event loop running, and the dialog's widgets found by their object names.

#include "adapter/selected_adapter.h"
#include "config/adapter_worker.h"
#include "config/dialog_config.h"
#include "tests/support/fake_adapters.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>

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

namespace zandrel::test {

// Answers every message box that becomes the active modal widget while it lives, and keeps what each box
// said: OK where the box has it, else the button `reply` names (a question's "Nein" unless the test says
// otherwise). Other modal widgets (the configuration dialog) go to on_other_modal.
class BoxAnswerer {
public:
    struct Box {
        QString text;
        QString title;
        QMessageBox::Icon icon;
        bool has_owner;
        QSize icon_pixmap_size;
        qsizetype button_count;
    };

    explicit BoxAnswerer(std::function<void(QWidget*)> on_other_modal = {})
        : on_other_modal(std::move(on_other_modal)) {
        QObject::connect(&timer, &QTimer::timeout, [this] { answer(); });
        timer.start(2);
    }

    // The answer to questions, for the boxes still to come.
    QMessageBox::StandardButton reply = QMessageBox::No;

    const QList<Box>& boxes() const { return answered; }
    QStringList texts() const {
        QStringList texts;
        for (const auto& box : answered)
            texts << box.text;
        return texts;
    }
    void clear() { answered.clear(); }

private:
    void answer() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            if (on_other_modal)
                on_other_modal(modal);
            return;
        }
        answered.append({box->text(), box->windowTitle(), box->icon(), box->parentWidget() != nullptr,
                         box->iconPixmap().size(), box->buttons().size()});
        QAbstractButton* button = box->button(QMessageBox::Ok);
        if (!button)
            button = box->button(reply);
        if (!button)
            throw std::logic_error("the box has no button for the answer: " + box->text().toStdString());
        button->click();
    }

    QTimer timer;
    QList<Box> answered;
    std::function<void(QWidget*)> on_other_modal;
};

// Every test runs in an empty working directory of its own and with a fake of the seam that holds no
// adapter until the test gives it some.
class WorkingDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
    }
    void TearDown() override {
        // A test that failed while an apply was held must not leave the worker waiting for ever.
        adapters.release_apply();
        QDir::setCurrent(previous);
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

    FakeAdapters adapters;

private:
    QTemporaryDir dir;
    QString previous;
};

// Runs the event loop until done() holds or the time is up; gives done()'s last answer.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 3000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The child of a window that carries this object name (the name of the window's field); throws, and so
// fails the test, when there is none.
template <typename T>
T* named_child(const QObject& window, const char* name) {
    T* child = window.findChild<T*>(QString::fromLatin1(name));
    if (!child)
        throw std::logic_error(std::string("no child named ") + name);
    return child;
}

// The configuration dialog's widgets, found as a user's tool finds them.
struct DialogConfigWidgets {
    explicit DialogConfigWidgets(const DialogConfig& dialog)
        : label_intialize_description(named_child<QLabel>(dialog, "label_intialize_description"))
        , combobox_initialize_nic(named_child<QComboBox>(dialog, "combobox_initialize_nic"))
        , button_change_ip_address(named_child<QPushButton>(dialog, "button_change_ip_address"))
        , label_prebuilt_description(named_child<QLabel>(dialog, "label_prebuilt_description"))
        , button_prebuilt_add_row(named_child<QPushButton>(dialog, "button_prebuilt_add_row"))
        , button_prebuilt_remove_row(named_child<QPushButton>(dialog, "button_prebuilt_remove_row"))
        , table(named_child<QTableView>(dialog, "table"))
        , model(table->model()) {}

    // The rows the table shows, cell by cell.
    QList<QStringList> rows() const {
        QList<QStringList> rows;
        for (int row = 0; row < model->rowCount(); ++row) {
            QStringList cells;
            for (int column = 0; column < model->columnCount(); ++column)
                cells << model->data(model->index(row, column)).toString();
            rows << cells;
        }
        return rows;
    }

    QLabel* label_intialize_description;
    QComboBox* combobox_initialize_nic;
    QPushButton* button_change_ip_address;
    QLabel* label_prebuilt_description;
    QPushButton* button_prebuilt_add_row;
    QPushButton* button_prebuilt_remove_row;
    QTableView* table;
    QAbstractItemModel* model;
};

} // namespace zandrel::test
