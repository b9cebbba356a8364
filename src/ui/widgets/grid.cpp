/*
 * Fills list grids with read-only text and reads or sets which of their rows are current and
 * selected. FillGrid notes the number of rows it wrote in the grid's "dataRows" property, and
 * GridRowHasData judges a row by that note alone. The selection functions take the table's own row
 * numbers, counted from 0.
 */
#include "ui/widgets/grid.h"

#include <algorithm>

TGrid::TGrid(int rows, int columns, QWidget* parent) : QTableWidget(rows, columns, parent) {
  setTabKeyNavigation(false);
}

void FillGrid(QTableWidget& grid, const std::vector<std::vector<QString>>& rows, const std::vector<int>& keyColumns) {
  grid.clearContents();
  grid.setRowCount(int(rows.size()));
  for (int r = 0; r < int(rows.size()); ++r)
    for (int c = 0; c < grid.columnCount() && c < int(rows[r].size()); ++c) {
      auto* item = new QTableWidgetItem(rows[r][c]);
      item->setFlags(item->flags() & ~Qt::ItemIsEditable);
      grid.setItem(r, c, item);
    }
  grid.setProperty("dataRows", int(rows.size()));
  // Columns are hidden here but not shown again, so a column hidden by an earlier fill stays
  // hidden.
  for (int c : keyColumns) grid.setColumnHidden(c, true);
}

// A grid without the property reads as 0 rows, so no row of it holds data.
bool GridRowHasData(const QTableWidget& grid, int row) { return row >= 0 && row < grid.property("dataRows").toInt(); }

std::vector<int> SelectedRows(const QTableWidget& grid) {
  std::vector<int> rows;
  // A row with several selected cells comes up once for each, hence the sort and unique: 4, 2, 4
  // becomes 2, 4.
  for (const QModelIndex& i : grid.selectionModel()->selectedIndexes()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

void ChooseRows(QTableWidget& grid, const std::vector<int>& rows, int current) {
  QItemSelection chosen;
  for (int row : rows)
    chosen.select(grid.model()->index(row, 0), grid.model()->index(row, grid.columnCount() - 1));
  QItemSelectionModel* model = grid.selectionModel();
  // NoUpdate moves the current cell without touching the selection, so the one select call below
  // is the only selection change.
  model->setCurrentIndex(current >= 0 ? grid.model()->index(current, 0) : QModelIndex(), QItemSelectionModel::NoUpdate);
  model->select(chosen, QItemSelectionModel::ClearAndSelect);
}

bool SelectRowByKey(QTableWidget& grid, int column, const QString& key) {
  // An empty key would otherwise match the first blank cell.
  if (key.isEmpty()) return false;
  for (int row = 0; row < grid.rowCount(); ++row) {
    const QTableWidgetItem* item = grid.item(row, column);
    if (!item || item->text() != key) continue;
    grid.setCurrentCell(row, 0);
    grid.selectRow(row);
    return true;
  }
  return false;
}

void FocusSavedRow(QTableWidget& grid) {
  if (grid.isVisibleTo(grid.window()) && grid.isEnabled()) grid.setFocus(Qt::OtherFocusReason);
}
