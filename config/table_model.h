#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>

namespace zandrel {

// Presents rows of texts under given column titles and takes edits cell by cell. The rows belong to the
// owner: the model works on the owner's list itself, so edits and removals are seen by the owner at once
// and rows that the owner appends show after it emits layoutChanged.
class TableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    TableModel(QList<QStringList>& rows, QStringList columns);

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

    QList<QStringList>& rows;
    QStringList columns;
};

} // namespace zandrel
