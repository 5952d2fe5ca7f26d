/*
 * Checks a table model that shows a caller's list of text rows under fixed column titles: counts,
 * headers, cell reads, edits and row removal. The tests build a list, put a model over it, call
 * the model, then look at the list itself, since edits and removals must arrive there. A counter
 * connected to the model's signals shows whether a call announced its change, and in some tests an
 * attached view shows whether its headers agree. Removal is driven by a table of cases covering
 * accepted and refused ranges.
 */
#include "config/table_model.h"
#include "tests/support/window_test_support.h"

#include <QHeaderView>
#include <QTableView>
#include <gtest/gtest.h>

namespace zandrel::test {
namespace {

const QStringList COLUMNS = {"Name", "IP-Adresse", "Subnetz", "Gateway"};

// Gives a fresh list on every call, so a test can compare its changed list with a new one. The
// first cells differ, which lets names() tell which rows survived a removal.
QList<QStringList> three_rows() {
    return {
        {"a", "10.0.0.1", "255.0.0.0", ""}, {"b", "10.0.0.2", "255.0.0.0", "10.0.0.254"}, {"c", "", "", ""}};
}

QStringList names(const QList<QStringList>& rows) {
    QStringList result;
    for (const auto& row : rows)
        result << row[0];
    return result;
}

// Counts what the model announces, so that a refused call can be seen to announce nothing.
struct Announcements {
    // The connected functions hold this object's address, so it must stay in place while the model
    // can still emit these signals.
    explicit Announcements(TableModel& model) {
        QObject::connect(&model, &TableModel::rowsAboutToBeRemoved, [this] { ++about_to_remove; });
        QObject::connect(&model, &TableModel::rowsRemoved, [this] { ++removed; });
        QObject::connect(&model, &TableModel::layoutChanged, [this] { ++layout_changed; });
        QObject::connect(&model, &TableModel::dataChanged, [this] { ++data_changed; });
    }
    int about_to_remove = 0, removed = 0, layout_changed = 0, data_changed = 0;
};

TEST(TableModelTest, HeadersNumberRowsFromOneAndTitleColumns) {
    // The model works on this very list, not on a copy, so the list is declared first and outlives
    // the model.
    QList<QStringList> rows = three_rows();
    TableModel model(rows, COLUMNS);

    EXPECT_EQ(model.columnCount(), 4);
    // A valid parent index changes nothing: the counts are those of the whole table, also when
    // asked for below a cell.
    EXPECT_EQ(model.columnCount(model.index(1, 1)), 4);
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.rowCount(model.index(2, 0)), 3);
    for (int column = 0; column < 4; ++column)
        EXPECT_EQ(model.headerData(column, Qt::Horizontal).toString(), COLUMNS[column]);
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(model.headerData(row, Qt::Vertical).toString(), QString::number(row + 1));

    // With four titles the valid columns are 0 to 3, so 4 is the first one past the end.
    EXPECT_FALSE(model.headerData(4, Qt::Horizontal).isValid());
    EXPECT_FALSE(model.headerData(-1, Qt::Horizontal).isValid());
    for (int role :
         {int(Qt::EditRole), int(Qt::ToolTipRole), int(Qt::FontRole), int(Qt::TextAlignmentRole)}) {
        EXPECT_FALSE(model.headerData(0, Qt::Horizontal, role).isValid()) << role;
        EXPECT_FALSE(model.headerData(0, Qt::Vertical, role).isValid()) << role;
    }
}

TEST(TableModelTest, EmptyListHasTitlesAndNoRows) {
    QList<QStringList> rows;
    TableModel model(rows, COLUMNS);
    QTableView view;
    view.setModel(&model);

    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(view.horizontalHeader()->count(), 4);
    EXPECT_EQ(view.verticalHeader()->count(), 0);
}

TEST(TableModelTest, CellsGiveTheirTextForDisplayAndEditOnly) {
    QList<QStringList> rows = three_rows();
    TableModel model(rows, COLUMNS);

    EXPECT_EQ(model.data(model.index(1, 3), Qt::DisplayRole).toString(), "10.0.0.254");
    EXPECT_EQ(model.data(model.index(1, 3), Qt::EditRole).toString(), "10.0.0.254");
    EXPECT_TRUE(model.data(model.index(0, 3)).isValid()) << "an empty text is still a text";
    for (int role : {int(Qt::ToolTipRole), int(Qt::TextAlignmentRole), int(Qt::FontRole),
                     int(Qt::BackgroundRole), int(Qt::CheckStateRole)})
        EXPECT_FALSE(model.data(model.index(1, 1), role).isValid()) << role;

    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(model.flags(model.index(row, column)),
                      Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable);
}

TEST(TableModelTest, CellsOutsideTheRowsGiveNothingAndTakeNothing) {
    QList<QStringList> rows = three_rows();
    TableModel model(rows, COLUMNS);
    // index() refuses such positions, so stale indexes are made through a second, larger model.
    QList<QStringList> larger = three_rows() + three_rows();
    // This model has six rows and five columns against three and four in the tested one. Thus (5,
    // 0) lies outside by its row alone and (0, 4) by its column alone, while the default index has
    // -1 for both.
    TableModel other(larger, COLUMNS + QStringList{"extra"});
    const QList<QModelIndex> outside = {QModelIndex(), other.index(5, 0), other.index(0, 4)};

    for (const QModelIndex& index : outside) {
        // The indexes belong to another model on purpose: only row and column are used.
        EXPECT_FALSE(model.data(index).isValid());
        EXPECT_FALSE(model.setData(index, "x"));
        EXPECT_EQ(model.flags(index), Qt::NoItemFlags);
    }
    EXPECT_EQ(rows, three_rows());
}

TEST(TableModelTest, EditsLandInTheOwnersListUnchecked) {
    QList<QStringList> rows = three_rows();
    TableModel model(rows, COLUMNS);
    Announcements announced(model);

    EXPECT_TRUE(model.setData(model.index(0, 1), "kein Adresstext"));
    EXPECT_TRUE(model.setData(model.index(1, 0), ""));
    EXPECT_EQ(rows[0][1], "kein Adresstext");
    EXPECT_EQ(rows[1][0], "");
    // Comparing addresses proves that the model hands back the owner's list itself; equal contents
    // would also fit a copy.
    EXPECT_EQ(&model.get_data(), &rows);
    EXPECT_EQ(announced.data_changed, 2);

    // Only the edit role, the default in the calls above, may write. The other roles must leave
    // both the cell and the signal count of 2 as they were.
    for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::UserRole)})
        EXPECT_FALSE(model.setData(model.index(2, 0), "zz", role)) << role;
    EXPECT_EQ(rows[2][0], "c");
    EXPECT_EQ(announced.data_changed, 2);
}

// One call of removeRows on the first rows_in_list rows of three_rows(), so that number is at most
// 3. For a refused call, remaining repeats the starting rows.
struct RemovalCase {
    const char* name;
    int rows_in_list;
    int position;
    int count;
    bool removed;
    QStringList remaining;
};

class TableModelRemovalTest : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(TableModelRemovalTest, RemovesExactlyTheRangeOrNothing) {
    const RemovalCase& c = GetParam();
    QList<QStringList> rows = three_rows().mid(0, c.rows_in_list);
    const QList<QStringList> before = rows;
    TableModel model(rows, COLUMNS);
    QTableView view;
    // The view is attached before the removal, so its row count afterwards depends on what the
    // model announced.
    view.setModel(&model);
    Announcements announced(model);

    EXPECT_EQ(model.removeRows(c.position, c.count, QModelIndex()), c.removed);
    EXPECT_EQ(names(rows), c.remaining);
    EXPECT_EQ(view.verticalHeader()->count(), c.remaining.size());
    // An accepted call announces its range once, however many rows it holds: "last_two" removes
    // two rows with one signal of each kind.
    const int announcements = c.removed ? 1 : 0;
    EXPECT_EQ(announced.about_to_remove, announcements);
    EXPECT_EQ(announced.removed, announcements);
    EXPECT_EQ(announced.layout_changed, announcements);
    if (!c.removed) {
        // names() sees only first cells; this compares whole rows.
        EXPECT_EQ(rows, before);
    }
    // Row numbers close up after a removal: once "a" is gone, "b" is numbered 1.
    for (int row = 0; row < rows.size(); ++row)
        EXPECT_EQ(model.headerData(row, Qt::Vertical).toString(), QString::number(row + 1));
}

// A range must fit completely and is never shortened: position 2 with count 2 would end at 4 in a
// list of 3, so even "c" stays. A count of zero is refused too. The names become part of the test
// names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableModelRemovalTest,
    ::testing::Values(RemovalCase{"empty_list", 0, 0, 1, false, {}},
                      RemovalCase{"first_of_three", 3, 0, 1, true, {"b", "c"}},
                      RemovalCase{"middle", 3, 1, 1, true, {"a", "c"}},
                      RemovalCase{"last_two", 3, 1, 2, true, {"a"}}, RemovalCase{"all", 3, 0, 3, true, {}},
                      RemovalCase{"position_past_the_end", 3, 3, 1, false, {"a", "b", "c"}},
                      RemovalCase{"count_past_the_end", 3, 2, 2, false, {"a", "b", "c"}},
                      RemovalCase{"negative_position", 3, -1, 1, false, {"a", "b", "c"}},
                      RemovalCase{"zero_count", 3, 0, 0, false, {"a", "b", "c"}},
                      RemovalCase{"negative_count", 3, 1, -1, false, {"a", "b", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zandrel::test
