#include "ui/widgets/accessiblenames.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <set>

namespace {

// A control that takes a value and shows no caption of its own.
bool IsField(const QWidget* w) {
  if (const auto* box = qobject_cast<const QCheckBox*>(w)) return box->text().isEmpty();
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
         qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QTextEdit*>(w) ||
         qobject_cast<const QPlainTextEdit*>(w);
}

// The first field an item holds: the item's widget, or the first field of
// the row or column it lays out.
QWidget* FirstField(QLayoutItem* item) {
  if (!item) return nullptr;
  if (QWidget* w = item->widget()) return IsField(w) ? w : nullptr;
  QLayout* inner = item->layout();
  if (!inner) return nullptr;
  for (int i = 0; i < inner->count(); ++i)
    if (QWidget* w = FirstField(inner->itemAt(i))) return w;
  return nullptr;
}

// Fields some label names already.
using TCaptioned = std::set<const QWidget*>;

void Pair(QLayoutItem* captionItem, QLayoutItem* fieldItem, TCaptioned& captioned) {
  auto* label = captionItem ? qobject_cast<QLabel*>(captionItem->widget()) : nullptr;
  if (!label || label->buddy()) return;
  QWidget* field = FirstField(fieldItem);
  if (!field || field->parentWidget() != label->parentWidget() || captioned.count(field)) return;
  label->setBuddy(field);
  captioned.insert(field);
}

void BuddyIn(QLayout* layout, TCaptioned& captioned) {
  if (!layout) return;
  if (auto* form = qobject_cast<QFormLayout*>(layout)) {
    for (int r = 0; r < form->rowCount(); ++r)
      Pair(form->itemAt(r, QFormLayout::LabelRole), form->itemAt(r, QFormLayout::FieldRole), captioned);
  } else if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
    for (int i = 0; i < grid->count(); ++i) {
      int row = 0, column = 0, rows = 0, columns = 0;
      grid->getItemPosition(i, &row, &column, &rows, &columns);
      Pair(grid->itemAt(i), grid->itemAtPosition(row, column + columns), captioned);
    }
  } else if (qobject_cast<QBoxLayout*>(layout)) {
    // Only a field itself: a row of other controls below a label is no
    // field of its.
    for (int i = 0; i + 1 < layout->count(); ++i)
      if (layout->itemAt(i + 1)->widget()) Pair(layout->itemAt(i), layout->itemAt(i + 1), captioned);
  }
  for (int i = 0; i < layout->count(); ++i)
    if (QLayout* inner = layout->itemAt(i)->layout()) BuddyIn(inner, captioned);
}

// A combo box as Qt presents it, but named after its caption (its own name,
// else its label's text) with the current item as its value. The bridge to
// the desktop's assistive tools carries no value for a combo box, and a
// screen reader reads a closed one's item from its text (the list's
// selection follows the item only while the list is open), so a box that
// is not editable shows its item as read-only text too; an editable one's
// text is its edit's, a child of its own.
class TAccessibleComboBox : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit TAccessibleComboBox(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface && !Box()->isEditable()) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  // The item as text that cannot be selected or edited.
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return Box()->currentText().mid(start, end - start); }
  int characterCount() const override { return int(Box()->currentText().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return Box()->isEditable() ? Box()->lineEdit()->text() : Box()->currentText();
    if (t != QAccessible::Name) return QAccessibleWidget::text(t);
    if (!Box()->accessibleName().isEmpty()) return Box()->accessibleName();
    if (const QWidget* parent = Box()->parentWidget())
      for (const QLabel* l : parent->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (l->buddy() == Box()) return CaptionText(*l);
    // Uncaptioned, the item tells a listener more than the group around it.
    return Box()->currentText();
  }

  int childCount() const override { return Box()->isEditable() ? 2 : 1; }
  QAccessibleInterface* child(int index) const override {
    if (index == 0) return QAccessible::queryAccessibleInterface(Box()->view());
    if (index == 1 && Box()->isEditable()) return QAccessible::queryAccessibleInterface(Box()->lineEdit());
    return nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child) return -1;
    if (child->object() == Box()->view()) return 0;
    if (Box()->isEditable() && child->object() == Box()->lineEdit()) return 1;
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    if (Box()->isEditable() && Box()->lineEdit()->rect().contains(x, y)) return child(1);
    return nullptr;
  }
  QAccessibleInterface* focusChild() const override { return Box()->isEditable() ? child(1) : nullptr; }

  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  QString localizedActionDescription(const QString& action) const override {
    if (action == showMenuAction() || action == pressAction()) return QComboBox::tr("Open the combo box selection popup");
    return {};
  }
  void doAction(const QString& action) override {
    if (action != showMenuAction() && action != pressAction()) return;
    if (Box()->view()->isVisible())
      Box()->hidePopup();
    else
      Box()->showPopup();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QComboBox* Box() const { return static_cast<QComboBox*>(object()); }
};

}  // namespace

void BuddyCaptions(QWidget& root) {
  TCaptioned captioned;
  const QList<QLabel*> labels = root.findChildren<QLabel*>();
  for (const QLabel* l : labels)
    if (l->buddy()) captioned.insert(l->buddy());
  BuddyIn(root.layout(), captioned);
  for (QWidget* w : root.findChildren<QWidget*>())
    if (w->layout()) BuddyIn(w->layout(), captioned);
}

QString CaptionText(const QWidget& caption) {
  QString text;
  if (const auto* l = qobject_cast<const QLabel*>(&caption))
    text = l->text();
  else if (const auto* b = qobject_cast<const QAbstractButton*>(&caption))
    text = b->text();
  else if (const auto* g = qobject_cast<const QGroupBox*>(&caption))
    text = g->title();
  // "&&" shows one ampersand; a lone one marks the shortcut key.
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

void NameAfter(QWidget& field, const QWidget& caption) { field.setAccessibleName(CaptionText(caption)); }

QAccessibleInterface* CaptionNamedAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("QComboBox") && object && object->isWidgetType())
    if (auto* box = qobject_cast<QComboBox*>(object)) return new TAccessibleComboBox(box);
  return nullptr;
}
