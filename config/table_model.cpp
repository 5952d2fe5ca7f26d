#include "config/table_model.h"

#include <utility>

TableModel::TableModel(QList<QStringList>& data, QStringList columns)
    : QAbstractTableModel(nullptr)
    , _data(data)
    , _columns(std::move(columns)) {}

// The view only asks for cells that exist, but a caller holding a stale index (or a row shorter than
// the titles) must get no value instead of reading past the list.
bool TableModel::holds_cell(const QModelIndex& index) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= _data.size() || index.column() < 0)
        return false;
    return index.column() < _columns.size() && index.column() < _data[index.row()].size();
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return {};
    if (!holds_cell(index))
        return {};
    return _data[index.row()][index.column()];
}

bool TableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !holds_cell(index))
        return false;
    _data[index.row()][index.column()] = value.toString();
    emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
    return true;
}

int TableModel::rowCount(const QModelIndex&) const {
    return static_cast<int>(_data.size());
}

int TableModel::columnCount(const QModelIndex&) const {
    return static_cast<int>(_columns.size());
}

Qt::ItemFlags TableModel::flags(const QModelIndex& index) const {
    if (!holds_cell(index))
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable;
}

QVariant TableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || section < 0)
        return {};
    if (orientation == Qt::Horizontal)
        return section < _columns.size() ? QVariant(_columns[section]) : QVariant();
    if (orientation == Qt::Vertical)
        return QString::number(section + 1);
    return {};
}

bool TableModel::removeRows(int position, int rows, const QModelIndex& parent) {
    if (_data.isEmpty())
        return false;
    // A range reaching outside the rows would make beginRemoveRows announce rows that do not exist and
    // corrupt every attached view, so it is refused as a whole.
    if (position < 0 || rows <= 0 || position >= _data.size() || rows > _data.size() - position)
        return false;
    beginRemoveRows(parent, position, position + rows - 1);
    for (int i = 0; i < rows; ++i)
        _data.removeAt(position);
    endRemoveRows();
    emit layoutChanged();
    return true;
}
