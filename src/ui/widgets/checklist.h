// A list of names with a tick box each, where a row's tick and its selection
// are one state. An assistive tool's "Toggle" on a row selects or deselects
// it; so the tick follows the selection, and a tick made by the mouse or the
// space bar selects the row, and whatever drove it, the list shows one state.
#pragma once

#include <QListWidget>

class TCheckList : public QListWidget {
  Q_OBJECT
 public:
  explicit TCheckList(QWidget* parent = nullptr);

  // Adds a row, not ticked.
  QListWidgetItem* AddItem(const QString& text);

 protected:
  // The mouse ticks through the box only: a press on a row would otherwise
  // select it and the release on the box tick it back. Making a row
  // current selects nothing either.
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override;

 private:
  void TickFollowsSelection(const QItemSelection& selected, const QItemSelection& deselected);
  void SelectionFollowsTick(QListWidgetItem* item);

  bool syncing_ = false;
};
