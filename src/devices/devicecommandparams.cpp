/*
 * Turns request text into checked values and query rows into a list reply. A bad parameter throws,
 * quoting at most its first 40 characters, while a failed query is reported in the reply itself.
 */
#include "devices/devicecommandparams.h"

#include <stdexcept>

#include "core/mainfunctions.h"
#include "core/threaddb.h"
#include "devices/devicemanagerfunctions.h"

bool BoolParamOrRaise(const TRequestReader& doc, std::size_t i) {
  bool v = false;
  if (!TryTextToBool(doc.Param(i), v))
    throw std::runtime_error("'" + doc.Param(i).substr(0, 40) + "' is not a valid boolean value");
  return v;
}

int IntParamOrRaise(const TRequestReader& doc, std::size_t i) {
  long long v = 0;
  // The range is checked before the cast, which would otherwise change the value: 2147483647
  // passes, while 2147483648 fits a long long but is one too high and throws.
  if (!TryParseInt(doc.Param(i), v) || v < -2147483648LL || v > 2147483647LL)
    throw std::runtime_error("'" + doc.Param(i).substr(0, 40) + "' is not a valid integer value");
  return static_cast<int>(v);
}

void ListRowsReply(TThreadDB& db, const std::string& sql, std::string_view errorText, const std::string& item,
                   const TXmlAttrs& columns, std::string& retstr) {
  TQuery q(sql);
  if (!db.DBRunQuery(q)) {
    retstr = StatusError(kDevErrQuery, errorText);
    return;
  }
  TResponseBuilder b;
  b.AddCount(q.RecordCount());
  for (q.First(); !q.Eof(); q.Next()) {
    TXmlAttrs attrs;
    for (const auto& [attribute, column] : columns) attrs.emplace_back(attribute, q.FieldByName(column).AsString());
    b.AddItem(item, attrs);
  }
  retstr = b.Text();
}
