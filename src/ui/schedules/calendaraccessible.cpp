/*
 * Presents the day grid of a TMarkerCalendar to screen readers as a table whose cells speak the
 * day's number and its words. Qt calls the installed factory when it needs an interface for the
 * grid; the factory builds the table object, which in turn creates a cell object when one is first
 * asked for. Cells are registered with Qt and remembered by id until the model changes or the
 * table object goes. The factory has to be installed before a calendar's existing interface is
 * dropped, or Qt would build its standard one again.
 */
#include "ui/schedules/calendaraccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QTableView>

#include <map>

#include "ui/schedules/calscheduler.h"

namespace {

// The calendar's grid of days is a table view over Qt's calendar model. The
// child numbers are the ones the view itself sends with its focus and
// selection events: a row and a column for the headers come first, shown or
// not, so child (row + 1) * (columns + 1) + column + 1 is the model's cell
// (row, column) and the first row and column of children are the headers.
int ChildOf(int row, int column, int columns) { return (row + 1) * (columns + 1) + column + 1; }

class TAccessibleDays;

// Keeps a row and column rather than a model index, and looks the index up afresh for each
// question. If the view or calendar is destroyed, the guarded pointers become null and the cell
// reports itself invalid.
class TAccessibleDay : public QAccessibleInterface, public QAccessibleTableCellInterface {
 public:
  TAccessibleDay(QTableView* view, TMarkerCalendar* calendar, int row, int column)
      : view_(view), calendar_(calendar), row_(row), column_(column) {}

  bool isValid() const override { return view_ && calendar_ && Index().isValid(); }
  // A cell has no QObject of its own, so Qt cannot find it through one; the table registers it by
  // hand instead.
  QObject* object() const override { return nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }

  // Only the name is answered. A cell showing 14 reads as "14, " followed by the calendar's words
  // for that date, or as plain "14" when there are none. A cell without a date gives just its
  // shown text.
  QString text(QAccessible::Text t) const override {
    if (!isValid() || t != QAccessible::Name) return {};
    const QModelIndex index = Index();
    const QString shown = index.data(Qt::DisplayRole).toString();
    const QDate date = calendar_->DateOfCell(index);
    if (!date.isValid()) return shown;
    const QString words = calendar_->DayText(date);
    return words.isEmpty() ? shown : shown + QStringLiteral(", ") + words;
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = view_->visualRect(Index());
    // visualRect works in viewport coordinates, but accessibility tools expect screen coordinates.
    return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override {
    if (!isValid()) return QAccessible::Cell;
    // Cells of the model that stand for no date are announced as column headers.
    return calendar_->DateOfCell(Index()).isValid() ? QAccessible::Cell : QAccessible::ColumnHeader;
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) {
      s.invalid = true;
      return s;
    }
    const QModelIndex index = Index();
    // A cell that cannot be selected gets no flags at all, so it is not offered as focusable
    // either.
    if (!(index.flags() & Qt::ItemIsSelectable)) return s;
    s.selectable = true;
    s.focusable = true;
    s.selected = view_->selectionModel() && view_->selectionModel()->isSelected(index);
    // Being the current cell is not enough: the view must hold the keyboard focus too. Selection
    // is reported regardless of focus.
    s.focused = view_->hasFocus() && view_->currentIndex() == index;
    s.active = s.focused;
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    // The cast matters because the class has two bases: the caller reads the void pointer as the
    // table cell base, which lies at a different address from the object's first base.
    return t == QAccessible::TableCellInterface ? static_cast<QAccessibleTableCellInterface*>(this) : nullptr;
  }

  bool isSelected() const override { return state().selected; }
  QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
  QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
  int columnIndex() const override { return column_; }
  int rowIndex() const override { return row_; }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  QAccessibleInterface* table() const override { return parent(); }

 private:
  QModelIndex Index() const {
    if (!view_ || !view_->model()) return {};
    return view_->model()->index(row_, column_);
  }

  QPointer<QTableView> view_;
  QPointer<TMarkerCalendar> calendar_;
  int row_;
  int column_;
};

// Child numbers include a header row and column, while rows and columns passed to the table calls
// are plain model positions. ChildOf and child convert between the two.
class TAccessibleDays : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  TAccessibleDays(QTableView* view, TMarkerCalendar* calendar)
      : QAccessibleWidget(view, QAccessible::Table), calendar_(calendar) {}
  ~TAccessibleDays() override { Forget(); }

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  int childCount() const override { return (Rows() + 1) * (Columns() + 1); }
  // Reverses ChildOf. With 7 columns, child 9 gives row 9 / 8 - 1 = 0 and column 9 % 8 - 1 = 0,
  // while child 8 gives column -1, a header, and returns null. The remainder keeps the column
  // below the column count, so only the row needs an upper check.
  QAccessibleInterface* child(int index) const override {
    const int columns = Columns();
    const int row = index / (columns + 1) - 1;
    const int column = index % (columns + 1) - 1;
    if (row < 0 || column < 0 || row >= Rows()) return nullptr;
    return Cell(row, column);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child) return -1;
    const QAccessibleTableCellInterface* cell = const_cast<QAccessibleInterface*>(child)->tableCellInterface();
    // A cell of another table would have a row and column too, so its owner is compared before its
    // number is worked out.
    if (!cell || cell->table() != this) return -1;
    return ChildOf(cell->rowIndex(), cell->columnIndex(), Columns());
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint at = View()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = View()->indexAt(at);
    return index.isValid() ? Cell(index.row(), index.column()) : nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    // Gives the current cell even when the view lacks the keyboard focus; the cell's own state
    // tells whether it is focused.
    const QModelIndex index = View()->currentIndex();
    return index.isValid() ? Cell(index.row(), index.column()) : nullptr;
  }

  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  QAccessibleInterface* cellAt(int row, int column) const override {
    // Cell does not check its arguments, so the bounds are tested here. A column one too large
    // would otherwise produce the child number of the next row's header.
    if (row < 0 || column < 0 || row >= Rows() || column >= Columns()) return nullptr;
    return Cell(row, column);
  }
  int selectedCellCount() const override { return int(SelectedIndexes().size()); }
  QList<QAccessibleInterface*> selectedCells() const override {
    QList<QAccessibleInterface*> out;
    for (const QModelIndex& i : SelectedIndexes()) out << Cell(i.row(), i.column());
    return out;
  }
  QString columnDescription(int column) const override {
    // Row 0 of the model supplies the text that describes a column.
    return Model() ? Model()->index(0, column).data(Qt::DisplayRole).toString() : QString();
  }
  QString rowDescription(int) const override { return {}; }
  // Selection is reported cell by cell only, so whole rows and columns count as unselected and
  // requests to select them are refused.
  int selectedColumnCount() const override { return 0; }
  int selectedRowCount() const override { return 0; }
  int columnCount() const override { return Columns(); }
  int rowCount() const override { return Rows(); }
  QList<int> selectedColumns() const override { return {}; }
  QList<int> selectedRows() const override { return {}; }
  bool isColumnSelected(int) const override { return false; }
  bool isRowSelected(int) const override { return false; }
  bool selectRow(int) override { return false; }
  bool selectColumn(int) override { return false; }
  bool unselectRow(int) override { return false; }
  bool unselectColumn(int) override { return false; }
  // Any kind of change drops every cell, since keys depend on the column count and cells know only
  // their position. Later questions create new ones.
  void modelChange(QAccessibleTableModelChangeEvent*) override { Forget(); }

 private:
  QTableView* View() const { return static_cast<QTableView*>(widget()); }
  const QAbstractItemModel* Model() const { return View()->model(); }
  int Rows() const { return Model() ? Model()->rowCount() : 0; }
  int Columns() const { return Model() ? Model()->columnCount() : 0; }
  QModelIndexList SelectedIndexes() const {
    return View()->selectionModel() ? View()->selectionModel()->selectedIndexes() : QModelIndexList();
  }

  // One interface per cell for the table's life: the bridge to the
  // desktop's tools knows a cell by the id it was registered under.
  QAccessibleInterface* Cell(int row, int column) const {
    const int key = ChildOf(row, column, Columns());
    if (const auto found = cells_.find(key); found != cells_.end()) return QAccessible::accessibleInterface(found->second);
    auto* cell = new TAccessibleDay(View(), calendar_, row, column);
    // Registering hands the cell to Qt, which owns it from then on. Only the id is kept, and
    // Forget uses it to have the cell deleted.
    cells_[key] = QAccessible::registerAccessibleInterface(cell);
    return cell;
  }
  void Forget() {
    for (const auto& [key, id] : cells_) QAccessible::deleteAccessibleInterface(id);
    cells_.clear();
  }

  QPointer<TMarkerCalendar> calendar_;
  // Mutable because const questions such as child and cellAt fill it on demand.
  mutable std::map<int, QAccessible::Id> cells_;
};

}  // namespace

// Returning null leaves the object to Qt's other factories and its standard interfaces. The class
// name picks out the grid inside Qt's calendar widget, and the walk up the parents accepts it only
// within a TMarkerCalendar.
QAccessibleInterface* CalendarDaysAccessible(const QString& className, QObject* object) {
  if (className != QLatin1String("QCalendarView") || !object) return nullptr;
  auto* view = qobject_cast<QTableView*>(object);
  if (!view) return nullptr;
  for (QObject* up = view->parent(); up; up = up->parent())
    if (auto* calendar = qobject_cast<TMarkerCalendar*>(up)) return new TAccessibleDays(view, calendar);
  return nullptr;
}

void UseCalendarAccessible(TMarkerCalendar& calendar) {
  auto* view = calendar.findChild<QTableView*>();
  if (!view) return;
  // With a screen reader on, Qt made the grid an interface while it was
  // being built, when it was no more than a table view: that one goes, and
  // the next question about the grid gets ours.
  QAccessibleInterface* now = QAccessible::queryAccessibleInterface(view);
  // An interface that is already ours is left alone, so calling this again keeps its registered
  // cells.
  if (now && !dynamic_cast<TAccessibleDays*>(now)) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(now));
}

// The static initialiser runs once, so later calls do nothing.
void InstallCalendarAccessible() {
  static const bool installed = [] {
    QAccessible::installFactory(CalendarDaysAccessible);
    return true;
  }();
  (void)installed;
}
