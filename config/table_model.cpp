#include "config/table_model.h"

#include <QBrush>
#include <QColor>
#include <utility>

namespace zandrel {

namespace {

// A red that reads on the dark theme and on a light one.
const QColor PROBLEM_TEXT(0xff, 0x52, 0x52);
const QColor PROBLEM_BACKGROUND(0xff, 0x52, 0x52, 0x30);

} // namespace

TableModel::TableModel(QList<QStringList>& rows, QStringList columns, CellCheck check)
    : QAbstractTableModel(nullptr)
    , rows(rows)
    , columns(std::move(columns))
    , check(std::move(check)) {}

// The view only asks for cells that exist, but a caller holding a stale index (or a row shorter than
// the titles) must get no value instead of reading past the list.
bool TableModel::holds_cell(const QModelIndex& index) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rows.size() || index.column() < 0)
        return false;
    return index.column() < columns.size() && index.column() < rows[index.row()].size();
}

QVariant TableModel::data(const QModelIndex& index, int role) const {
    if (!holds_cell(index))
        return {};
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return rows[index.row()][index.column()];
    return problem_data(index, role);
}

// The marks of a cell the check finds fault with; other roles and sound cells give no value, so that
// the view uses its defaults.
QVariant TableModel::problem_data(const QModelIndex& index, int role) const {
    if (!check || (role != Qt::ToolTipRole && role != Qt::ForegroundRole && role != Qt::BackgroundRole))
        return {};
    const QString problem = check(rows[index.row()], index.column());
    if (problem.isEmpty())
        return {};
    if (role == Qt::ToolTipRole)
        return problem;
    return QBrush(role == Qt::ForegroundRole ? PROBLEM_TEXT : PROBLEM_BACKGROUND);
}

bool TableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !holds_cell(index))
        return false;
    rows[index.row()][index.column()] = value.toString();
    // A cell's text can make a neighbour sound or faulty (the mask decides about the gateway): the whole
    // row is announced.
    emit dataChanged(this->index(index.row(), 0), this->index(index.row(), columnCount() - 1));
    return true;
}

int TableModel::rowCount(const QModelIndex&) const {
    return static_cast<int>(rows.size());
}

int TableModel::columnCount(const QModelIndex&) const {
    return static_cast<int>(columns.size());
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
        return section < columns.size() ? QVariant(columns[section]) : QVariant();
    if (orientation == Qt::Vertical)
        return QString::number(section + 1);
    return {};
}

bool TableModel::removeRows(int position, int count, const QModelIndex& parent) {
    if (rows.isEmpty())
        return false;
    // A range reaching outside the rows would make beginRemoveRows announce rows that do not exist and
    // corrupt every attached view, so it is refused as a whole.
    if (position < 0 || count <= 0 || position >= rows.size() || count > rows.size() - position)
        return false;
    beginRemoveRows(parent, position, position + count - 1);
    for (int i = 0; i < count; ++i)
        rows.removeAt(position);
    endRemoveRows();
    emit layoutChanged();
    return true;
}

} // namespace zandrel
