// A window's list printed as a table: a title, a header row and the rows,
// over as many pages as they take. Each column is as wide as its widest text
// when the page has room; when it has not, the narrow columns keep their
// width and the wide ones share what is left, their texts wrapped inside the
// column (at spaces, or anywhere in a word longer than the column), so no
// text runs over its neighbour or past the printable area. A page breaks
// between rows, and every page starts with the header row.
#pragma once

#include <QPointF>
#include <QString>
#include <QStringList>

#include <vector>

class QPagedPaintDevice;
class QPaintDevice;
class QPainter;

struct TPrintTable {
  QString title;
  QStringList headers;
  std::vector<QStringList> rows;  // as many cells as headers; missing ones print empty
};

// One line of text as it lands on a page.
struct TPrintedLine {
  enum TStyle { Title, Header, Cell };
  TStyle style;
  QPointF baseline;  // device pixels from the printable area's top-left
  QString text;
};
using TPrintedPage = std::vector<TPrintedLine>;

// The pages of the table on a printable area of pageWidth x pageHeight
// pixels of device, measured in device's own metrics. Always one page at
// least.
std::vector<TPrintedPage> LayOutPrintTable(const TPrintTable& table, QPaintDevice& device, qreal pageWidth,
                                           qreal pageHeight);

// Lays the table out on device's printable area and draws it with painter.
void PrintTable(QPainter& painter, QPagedPaintDevice& device, const TPrintTable& table);
