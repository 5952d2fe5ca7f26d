#pragma once

#include "adapter/adapters.h"
#include "config/table_model.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

class QCloseEvent;
class QShowEvent;
class QComboBox;
class QHBoxLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QTableView;

namespace zandrel {

class AdapterWorker;

// The modal configuration dialog: it initializes the adapter that the program manages (chosen from the
// listed adapters) and edits the prebuilt addresses. "Speichern" writes them to their file and closes,
// "Abbrechen" closes without writing. Escape and the window's close button close at once while nothing
// was edited (the close button rewriting the file as before); with edits they first ask whether to save
// them ("Ja" saves and closes, "Nein" closes, "Abbrechen" stays). Listing and identifying run on the
// worker the main window shares with it; the button waits meanwhile. Cells that the main window would
// refuse are marked by the cell check the dialog is given. Its widgets carry their field's name as
// object name, by which tests and tools find them.
class DialogConfig : public QDialog {
    Q_OBJECT
public:
    explicit DialogConfig(AdapterWorker& worker, QWidget* parent = nullptr, TableModel::CellCheck check = {});
    ~DialogConfig() override;

    void display_success_message(const QString& text);
    void display_warning_message(const QString& text);

    void reject() override;

public slots:
    void on_click_initialize();
    void on_click_save();
    void on_click_prebuilt_add_row();
    void on_click_prebuilt_remove_row();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void create_initialize_group();
    void create_prebuilt_group();
    void list_adapters();
    void fill_initialize_nic(const adapter::Result<std::vector<adapter::AdapterState>>& listed);
    void on_identified(const adapter::Result<adapter::AdapterId>& identity);
    void set_waiting(bool waiting);
    void load_table_data();
    bool keep_unreadable_prebuilt_file();
    void create_button_box();
    void fit_to_screen();
    void reserve_table_rows();
    void commit_open_editor();
    // False after a warning when the file could not be written.
    bool store_table_data();
    // With unsaved edits asks whether to save them; true when the dialog may close.
    bool may_close_after_asking();

    AdapterWorker& worker;
    // The adapters behind the drop-down's items, in the same order.
    std::vector<adapter::AdapterState> listed_adapters;

    QGroupBox* group_box_initialize = nullptr;
    QLabel* label_intialize_description = nullptr;
    QComboBox* combobox_initialize_nic = nullptr;
    QLabel* label_stored_adapter_missing = nullptr;
    QPushButton* button_change_ip_address = nullptr;
    QGroupBox* group_box_prebuilt = nullptr;
    QLabel* label_prebuilt_description = nullptr;
    QPushButton* button_prebuilt_add_row = nullptr;
    QPushButton* button_prebuilt_remove_row = nullptr;
    QTableView* table = nullptr;
    QHBoxLayout* button_row = nullptr;
    QPushButton* button_save = nullptr;
    QPushButton* button_cancel = nullptr;
    // Declared before the model, which refers to it, so that the model goes first.
    QList<QStringList> data;
    std::unique_ptr<TableModel> model;

    // Problems met while the dialog was built; shown together in one warning once it is complete.
    QStringList construction_problems;
    // Set when "prebuilt.p" exists but could not be read: its bytes must not be lost to a close event.
    bool prebuilt_file_unreadable = false;
    bool table_edited = false;
};

} // namespace zandrel
