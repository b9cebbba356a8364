/*
 * Lays a table out as positioned lines of text, page by page, and then draws those lines.
 * LayOutPrintTable measures the columns, shares the page width among them, wraps each cell and
 * stacks the rows, opening a new page when the next row does not fit. PrintTable only replays the
 * result, so every decision on width and page breaks is made before drawing starts. Measuring,
 * wrapping and drawing take their fonts from StyleFont and must use the same device, or the text
 * would no longer fit its column.
 */
#include "ui/widgets/printtable.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

// Sizes are in points, so the text keeps its printed size whatever the device's resolution.
constexpr int kCellPoints = 10;
constexpr int kTitlePoints = 12;

QFont StyleFont(TPrintedLine::TStyle style) {
  QFont font;
  font.setPointSize(style == TPrintedLine::Title ? kTitlePoints : kCellPoints);
  font.setBold(style != TPrintedLine::Cell);
  return font;
}

// Measured and broken by the same text layout that the painter draws with on
// this device, so a line judged to fit is drawn no wider.
void BeginLayout(QTextLayout& layout) {
  QTextOption option;
  // Breaks at words where it can and inside a word only when the word alone is wider than the
  // line.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
}

qreal NaturalWidth(const QString& text, const QFont& font, QPaintDevice& device) {
  if (text.isEmpty()) return 0;
  QTextLayout layout(text, font, &device);
  BeginLayout(layout);
  qreal width = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Allows the line as many characters as the whole text has, so it is not wrapped for lack of
    // room and its natural width is that of the unbroken text.
    line.setNumColumns(int(text.size()));
    width = std::max(width, line.naturalTextWidth());
  }
  layout.endLayout();
  return width;
}

// text broken into lines of at most width; an empty text is one empty line.
QStringList Wrap(const QString& text, const QFont& font, QPaintDevice& device, qreal width) {
  QStringList lines;
  QTextLayout layout(text, font, &device);
  BeginLayout(layout);
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    // The blanks at a break belong to the line before it; they are dropped as they print nothing.
    QString part = text.mid(line.textStart(), line.textLength());
    while (!part.isEmpty() && part.back().isSpace()) part.chop(1);
    lines << part;
  }
  layout.endLayout();
  // Callers count on at least one line: it gives an empty cell its height.
  if (lines.isEmpty()) lines << QString();
  return lines;
}

// Column widths within room: all as wide as their widest text when that
// fits; otherwise each column narrower than an even share of what the
// others leave keeps its width (a time is never broken), and the wider ones
// split the rest evenly.
std::vector<qreal> ShareWidth(std::vector<qreal> widths, qreal room) {
  qreal total = 0;
  for (qreal w : widths) total += w;
  if (total <= room) return widths;
  std::vector<bool> kept(widths.size(), false);
  for (;;) {
    // Widths 50, 200 and 400 in a room of 500 show the rounds. The first share is 500 / 3, about
    // 167, and keeps the 50; the next is 450 / 2 = 225 and keeps the 200; the last is 250, which
    // the 400 is cut to. The sum is 500 again.
    qreal left = room;
    int open = 0;
    for (std::size_t c = 0; c < widths.size(); ++c) {
      if (kept[c])
        left -= widths[c];
      else
        ++open;
    }
    if (open == 0) break;
    // At least 1, so that a column still has a positive width to wrap in when the room is used up.
    const qreal share = std::max<qreal>(left / open, 1);
    bool more = false;
    for (std::size_t c = 0; c < widths.size(); ++c)
      if (!kept[c] && widths[c] <= share) kept[c] = more = true;
    // Each round either keeps one more column or ends here, so the loop terminates.
    if (!more) {
      for (std::size_t c = 0; c < widths.size(); ++c)
        if (!kept[c]) widths[c] = share;
      break;
    }
  }
  return widths;
}

// A row already wrapped, with one list of lines per column, so that its height is known before a
// page is chosen for it.
struct TLaidRow {
  TPrintedLine::TStyle style;
  std::vector<QStringList> cells;
  qreal height;
};

}  // namespace

std::vector<TPrintedPage> LayOutPrintTable(const TPrintTable& table, QPaintDevice& device, qreal pageWidth,
                                           qreal pageHeight) {
  const QFont titleFont = StyleFont(TPrintedLine::Title);
  const QFont headerFont = StyleFont(TPrintedLine::Header);
  const QFont cellFont = StyleFont(TPrintedLine::Cell);
  const QFontMetricsF titleMetrics(titleFont, &device);
  const QFontMetricsF cellMetrics(cellFont, &device);
  const QFontMetricsF headerMetrics(headerFont, &device);
  const qsizetype columns = table.headers.size();
  // Short rows are allowed: a missing cell reads as empty. Cells beyond the headers are never
  // looked at.
  auto cellText = [](const QStringList& row, qsizetype c) { return c < row.size() ? row[c] : QString(); };

  const qreal gap = cellMetrics.horizontalAdvance(QLatin1Char('M'));
  const qreal padding = cellMetrics.height() / 4;  // above and below a row's lines
  std::vector<qreal> widths(std::size_t(columns), 0);
  for (qsizetype c = 0; c < columns; ++c) {
    qreal& w = widths[std::size_t(c)];
    w = NaturalWidth(table.headers[c], headerFont, device);
    for (const QStringList& row : table.rows) w = std::max(w, NaturalWidth(cellText(row, c), cellFont, device));
    // Rounded up so that the widest text is not wrapped for a fraction of a pixel.
    w = std::ceil(w);
  }
  // Gaps stand only between columns, so four columns have three; they are taken off the page width
  // before the columns share it.
  const qreal gaps = gap * qreal(std::max<qsizetype>(columns - 1, 0));
  widths = ShareWidth(std::move(widths), std::max<qreal>(pageWidth - gaps, 1));
  std::vector<qreal> lefts;
  qreal x = 0;
  for (qreal w : widths) {
    lefts.push_back(x);
    x += w + gap;
  }

  // Reads the final column widths, so it must not be called before ShareWidth has set them.
  auto layRow = [&](const QStringList& row, TPrintedLine::TStyle style) {
    const QFont& font = style == TPrintedLine::Header ? headerFont : cellFont;
    const QFontMetricsF& metrics = style == TPrintedLine::Header ? headerMetrics : cellMetrics;
    TLaidRow laid{style, {}, 0};
    qsizetype most = 1;
    for (qsizetype c = 0; c < columns; ++c) {
      laid.cells.push_back(Wrap(cellText(row, c), font, device, widths[std::size_t(c)]));
      most = std::max(most, laid.cells.back().size());
    }
    // The cell with the most lines sets the height: three lines with a spacing of 20 and a padding
    // of 5 take 3 * 20 + 2 * 5 = 70.
    laid.height = qreal(most) * metrics.lineSpacing() + 2 * padding;
    return laid;
  };
  const TLaidRow header = layRow(table.headers, TPrintedLine::Header);

  std::vector<TPrintedPage> pages(1);
  qreal y = 0;
  for (const QString& line : Wrap(table.title, titleFont, device, std::max<qreal>(pageWidth, 1))) {
    // drawText takes the baseline, not the top of the line, hence the ascent added to y.
    pages.back().push_back({TPrintedLine::Title, QPointF(0, y + titleMetrics.ascent()), line});
    y += titleMetrics.lineSpacing();
  }
  y += titleMetrics.height() / 2;

  // Writes a row at y on the last page and moves y below it; whether the row fits is the caller's
  // to check first.
  auto place = [&](const TLaidRow& row) {
    const QFontMetricsF& metrics = row.style == TPrintedLine::Header ? headerMetrics : cellMetrics;
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      qreal baseline = y + padding + metrics.ascent();
      for (const QString& line : row.cells[c]) {
        // An empty line is not stored, but the baseline still moves on past it.
        if (!line.isEmpty()) pages.back().push_back({row.style, QPointF(lefts[c], baseline), line});
        baseline += metrics.lineSpacing();
      }
    }
    y += row.height;
  };
  place(header);
  // True once the current page has a data row. Without it, a row taller than the page would leave
  // a page with nothing but the header before it.
  bool rowsOnPage = false;
  for (const QStringList& cells : table.rows) {
    const TLaidRow row = layRow(cells, TPrintedLine::Cell);
    // A row taller than a whole page is still printed, cut, rather than lost.
    if (rowsOnPage && y + row.height > pageHeight) {
      pages.emplace_back();
      y = 0;
      // The header was laid out once, and its height counts towards the new page like any row's.
      place(header);
      rowsOnPage = false;
    }
    place(row);
    rowsOnPage = true;
  }
  return pages;
}

// The painter must already be active on this device, since the pages are measured on the device
// and turned there.
void PrintTable(QPainter& painter, QPagedPaintDevice& device, const TPrintTable& table) {
  const std::vector<TPrintedPage> pages = LayOutPrintTable(table, device, device.width(), device.height());
  for (std::size_t p = 0; p < pages.size(); ++p) {
    // The device starts out on its first page, so only later pages need a new one.
    if (p > 0) device.newPage();
    for (const TPrintedLine& line : pages[p]) {
      painter.setFont(StyleFont(line.style));
      painter.drawText(line.baseline, line.text);
    }
  }
}
