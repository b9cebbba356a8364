#include "core/commandsql.h"

#include <utility>

#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"

void ReadOrThrow(TThreadDB& db, TQuery& q, std::string_view logPrefix) {
  if (!db.DBRunQuery(q)) throw EDatabaseError(std::string(logPrefix) + "Unable to read: " + q.SQL());
}

void ReadInChange(TThreadDB& db, TQuery& q) { q.Open(db.Connection()); }

void WriteInChange(TThreadDB& db, TQuery& q) {
  const std::string sql = q.SQL();
  db.DBRunCommand(q, sql);
}

std::optional<int64_t> FirstId(TQuery& q, std::string_view field) {
  if (q.Eof()) return std::nullopt;
  return q.FieldByName(field).AsInteger();
}

std::string NameParam(const TRequestReader& request, std::size_t i) { return EscapeQuotes(request.Param(i)); }

void Refuse(long long code, std::string_view message, std::string_view messageAttr) {
  throw TCommandRefusal{StatusError(code, message, messageAttr)};
}

std::optional<TChangeAnswer> TryChange(TThreadDB& db, const TChangeBody& body) {
  try {
    if (!db.DBTransaction(body)) return std::nullopt;
  } catch (TCommandRefusal& r) {
    // DBTransaction has rolled the change back on its way out.
    return TChangeAnswer{false, std::move(r.status)};
  }
  return TChangeAnswer{true, StatusOK()};
}

namespace {

std::string UnableTo(std::string_view logPrefix, const std::string& what) {
  return std::string(logPrefix) + "Unable to " + what;
}

// ": " + the database's error when the machine refused the change (a full
// disk, say), which the one who asked can mend; empty when the data did.
std::string ResourceCause(const TThreadDB& db) {
  const EDatabaseError& e = db.LastTransactionError();
  return e.IsResourceFailure() ? std::string(": ") + e.what() : std::string();
}

}  // namespace

TChangeAnswer RunChange(TThreadDB& db, std::string_view logPrefix, const std::string& what, const TChangeBody& body) {
  if (std::optional<TChangeAnswer> answer = TryChange(db, body)) return std::move(*answer);
  // Both routers log the exception's text with the request.
  throw EDatabaseError(UnableTo(logPrefix, what) + ResourceCause(db));
}

TChangeAnswer RunChange(TThreadDB& db, std::string_view logPrefix, const std::string& what, long long failedCode,
                        std::string_view failedMessage, const TChangeBody& body) {
  if (std::optional<TChangeAnswer> answer = TryChange(db, body)) return std::move(*answer);
  WriteLog(UnableTo(logPrefix, what));
  return TChangeAnswer{false, StatusError(failedCode, std::string(failedMessage) + ResourceCause(db))};
}
