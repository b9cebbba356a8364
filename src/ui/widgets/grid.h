// The grids of the windows: a QTableWidget whose key columns (database ids)
// are hidden. Lists are numbered from 1 with the header as row 0 in the
// windows' own words; in the table, data row r is row r - 1. An empty list
// has no row: a blank one was read by a screen reader as a row of empty
// cells.
#pragma once

#include <QString>
#include <QTableWidget>

#include <vector>

constexpr int GridRow(int dataRow) { return dataRow - 1; }

// Every grid of the windows. Tab and Shift+Tab move on to the window's next
// control, as in any other control: a keyboard operator would otherwise
// cycle the cells for ever and never reach the buttons beside the grid. The
// arrow keys still move within it.
class TGrid : public QTableWidget {
  Q_OBJECT
 public:
  TGrid(int rows, int columns, QWidget* parent = nullptr);
};

// Replaces the grid's rows by rows (each a list of cell texts, as many as
// the grid has columns; missing cells stay empty) and hides keyColumns.
void FillGrid(QTableWidget& grid, const std::vector<std::vector<QString>>& rows, const std::vector<int>& keyColumns);
// The grid's row holds data.
bool GridRowHasData(const QTableWidget& grid, int row);
// Makes the row whose cell in column reads key the grid's current (and
// selected) row; false when no row does.
bool SelectRowByKey(QTableWidget& grid, int column, const QString& key);
// The rows with any cell selected, top down: the rows the operator chose
// (a row merely current, the focus landed on it, is no choice).
std::vector<int> SelectedRows(const QTableWidget& grid);
// Chooses the rows (none when empty) in one go, current the row given (or
// none): a grid that passed through another choice on the way would switch
// the buttons under the focus off and on.
void ChooseRows(QTableWidget& grid, const std::vector<int>& rows, int current);
// After an add or edit dialog saved a row: the grid takes the focus, so a
// screen reader's focus event names the saved row, not the button again.
void FocusSavedRow(QTableWidget& grid);
