#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>
#include <functional>

namespace zandrel {

// Presents rows of texts under given column titles and takes edits cell by cell. The rows belong to the
// owner: the model works on the owner's list itself, so edits and removals are seen by the owner at once
// and rows that the owner appends show after it emits layoutChanged.
//
// A cell check, when given, names what is wrong with a cell (German, empty when nothing is): such a cell
// shows in red with the reason as its tool tip. It only marks; every text is still taken.
class TableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using CellCheck = std::function<QString(const QStringList& row, int column)>;

    TableModel(QList<QStringList>& rows, QStringList columns, CellCheck check = {});

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    int rowCount(const QModelIndex& index = QModelIndex()) const override;
    int columnCount(const QModelIndex& index = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool removeRows(int position, int count, const QModelIndex& parent = QModelIndex()) override;

    QList<QStringList>& get_data() { return rows; }

private:
    bool holds_cell(const QModelIndex& index) const;

    QVariant problem_data(const QModelIndex& index, int role) const;

    QList<QStringList>& rows;
    QStringList columns;
    CellCheck check;
};

} // namespace zandrel
