/*
 * Mirrors each row's tick and its selection through two slots, one for each direction. Both share
 * syncing_, because each slot's change raises the signal that the other listens to.
 */
#include "ui/widgets/checklist.h"

#include <QEvent>

TCheckList::TCheckList(QWidget* parent) : QListWidget(parent) {
  // Several rows can be ticked at once, so several must be selectable at once.
  setSelectionMode(QAbstractItemView::MultiSelection);
  connect(this, &QListWidget::itemChanged, this, &TCheckList::SelectionFollowsTick);
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &TCheckList::TickFollowsSelection);
}

QListWidgetItem* TCheckList::AddItem(const QString& text) {
  auto* item = new QListWidgetItem(text, this);
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  // Without a check state a row shows no box at all, even with the checkable flag set.
  item->setCheckState(Qt::Unchecked);
  return item;
}

QItemSelectionModel::SelectionFlags TCheckList::selectionCommand(const QModelIndex& index, const QEvent* event) const {
  // Making a row current (the arrows, or the program) ticks nothing.
  if (!event) return QItemSelectionModel::NoUpdate;
  {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
        // A tick made by the mouse still selects its row, but by way of itemChanged and
        // SelectionFollowsTick.
        return QItemSelectionModel::NoUpdate;
      default:
        break;
    }
  }
  return QListWidget::selectionCommand(index, event);
}

void TCheckList::TickFollowsSelection(const QItemSelection& selected, const QItemSelection& deselected) {
  if (syncing_) return;
  syncing_ = true;
  for (const QModelIndex& i : selected.indexes())
    if (QListWidgetItem* it = item(i.row())) it->setCheckState(Qt::Checked);
  for (const QModelIndex& i : deselected.indexes())
    if (QListWidgetItem* it = item(i.row())) it->setCheckState(Qt::Unchecked);
  syncing_ = false;
}

void TCheckList::SelectionFollowsTick(QListWidgetItem* changed) {
  if (syncing_ || !changed) return;
  syncing_ = true;
  // Also runs when only a row's text changed; the selection is then set to what it already was.
  changed->setSelected(changed->checkState() == Qt::Checked);
  syncing_ = false;
}
