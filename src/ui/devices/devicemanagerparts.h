// What the device manager's two source files share: short conversions, the
// button row, the grid comparison and the port check. Not for other windows.
#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QString>
#include <QTableWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/devicedialogs/devicefieldchecks.h"

namespace devicemanager {

// The families the device-type list offers.
inline constexpr int kListedFamilies = 5;

inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }
inline const char* TrueFalse(bool b) { return b ? "True" : "False"; }
inline const char* Upper(bool b) { return b ? "TRUE" : "FALSE"; }

// Buttons side by side at their captions' widths.
inline QHBoxLayout* Row(std::initializer_list<QWidget*> widgets) {
  auto* row = new QHBoxLayout;
  for (QWidget* w : widgets) row->addWidget(w);
  row->addStretch(1);
  return row;
}

// The grid shows exactly these rows in these columns.
inline bool GridShows(const QTableWidget& grid, const std::vector<std::vector<QString>>& rows) {
  if (rows.empty() || grid.property("dataRows").toInt() != int(rows.size()) || grid.rowCount() != int(rows.size()))
    return false;
  for (int r = 0; r < int(rows.size()); ++r)
    for (int c = 0; c < int(rows[r].size()); ++c) {
      const QTableWidgetItem* item = grid.item(r, c);
      if ((item ? item->text() : QString()) != rows[r][c]) return false;
    }
  return true;
}


inline QLabel* NamedLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(name));
  return l;
}

// A port an operator typed: a whole number from 1 to 65535.
inline std::optional<int> PortOf(const QString& text, bool* isNumber = nullptr) {
  if (isNumber) *isNumber = WholeNumber(text.trimmed()).has_value();
  return PortNumber(text.trimmed());
}

// This computer's address for the Cisco answerer's URL (the seam).
std::string LocalAddressText();

}  // namespace devicemanager
