/*
 * Runs the database work behind a command and turns its outcome into a status. A change's body
 * goes through RunChange and TryChange into DBTransaction; a refusal inside it travels out as a
 * thrown TCommandRefusal, which TryChange catches and returns as an answer, while a failure of the
 * database itself comes back as no answer. Lookups by name go through RowsNamed, which filters the
 * table's rows in memory, and Chosen, which settles on one row where a single one is needed.
 */
#include "core/commandsql.h"

#include <functional>
#include <utility>
#include <vector>

#include "core/addresstext.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "platform/platformlog.h"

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
  // TryChange catches this type, so a refusal becomes an answer only when thrown from the body of
  // a change; thrown elsewhere, it goes on to the caller.
  throw TCommandRefusal{StatusError(code, message, messageAttr)};
}

std::optional<TChangeAnswer> TryChange(TThreadDB& db, const TChangeBody& body) {
  try {
    // False means the database refused the change. A refusal by the body arrives as an exception
    // instead, which keeps the two outcomes apart.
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
  // Describes the latest failed transaction, so it has to be asked before another change runs on
  // db.
  const EDatabaseError& e = db.LastTransactionError();
  return e.IsResourceFailure() ? std::string(": ") + e.what() : std::string();
}

}  // namespace

TChangeAnswer RunChange(TThreadDB& db, std::string_view logPrefix, const std::string& what, const TChangeBody& body) {
  // A refusal by the body also counts as an answer and returns here with made false; only a
  // failure of the database reaches the throw.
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

namespace {

// Every row whose name is name once both lose their surrounding blanks. The
// tables hold a few hundred rows at most, and SQL has no trim that knows
// every blank, so the comparison runs here. read runs the query: inside a
// change or outside one.
std::vector<TNamedRow> RowsNamed(const TNamedTable& table, std::string_view name,
                                 const std::function<void(TQuery&)>& read) {
  // Table and column names can't be bound as parameters, so they are joined into the text; they
  // must come from constants in code, never from a request. The order by key makes the result
  // repeatable when several rows match.
  TQuery q(std::string("select ") + table.idField + "," + table.nameField + " from " + table.table + " order by " +
           table.idField);
  read(q);
  const std::string_view wanted = TrimSpaces(name);
  std::vector<TNamedRow> rows;
  for (; !q.Eof(); q.Next()) {
    // The name is kept with its blanks, because Chosen needs the stored form to tell an exact
    // match from a padded one.
    std::string stored = q.FieldByName(table.nameField).AsString();
    if (TrimSpaces(stored) == wanted) rows.push_back({q.FieldByName(table.idField).AsInteger(), std::move(stored)});
  }
  return rows;
}

std::vector<TNamedRow> RowsNamed(TThreadDB& db, const TNamedTable& table, std::string_view name) {
  return RowsNamed(table, name, [&](TQuery& q) { ReadInChange(db, q); });
}

// With rows "Gym " and "Gym", the name "Gym" picks the second. With " Gym" and "Gym " it picks
// neither, since a guess could change the wrong row. If several rows match exactly, the lowest key
// wins, as RowsNamed sorts by key.
std::optional<TNamedRow> Chosen(std::vector<TNamedRow> rows, std::string_view name) {
  for (TNamedRow& row : rows)
    if (row.name == name) return std::move(row);
  if (rows.size() == 1) return std::move(rows.front());
  return std::nullopt;
}

}  // namespace

std::optional<TNamedRow> NamedRow(TThreadDB& db, const TNamedTable& table, std::string_view name) {
  return Chosen(RowsNamed(db, table, name), name);
}

std::optional<int64_t> NamedRowId(TThreadDB& db, const TNamedTable& table, std::string_view name) {
  const std::optional<TNamedRow> row = NamedRow(db, table, name);
  if (!row) return std::nullopt;
  return row->id;
}

std::optional<int64_t> ReadNamedRowId(TThreadDB& db, const TNamedTable& table, std::string_view name,
                                      std::string_view logPrefix) {
  const std::optional<TNamedRow> row =
      Chosen(RowsNamed(table, name, [&](TQuery& q) { ReadOrThrow(db, q, logPrefix); }), name);
  if (!row) return std::nullopt;
  return row->id;
}

bool NameTaken(TThreadDB& db, const TNamedTable& table, std::string_view name, std::optional<int64_t> except) {
  // An empty except differs from every id, so then any match counts. Two padded rows that NamedRow
  // would call ambiguous still make the name taken.
  for (const TNamedRow& row : RowsNamed(db, table, name))
    if (row.id != except) return true;
  return false;
}

int64_t RowToChange(TThreadDB& db, const TNamedTable& table, std::string_view idText, std::string_view name,
                    long long code, std::string_view notFoundText, std::string_view messageAttr) {
  const std::string what = table.what;
  const std::string_view key = TrimSpaces(idText);
  if (key.empty()) {
    const std::optional<int64_t> id = NamedRowId(db, table, name);
    // Refuse never returns, so id holds a value below.
    if (!id) Refuse(code, notFoundText, messageAttr);
    return *id;
  }
  long long id = 0;
  if (!TryParseInt(key, id))
    throw EXmlRequestError(what + " id is not a number: \"" + CutForLog(key, 40) + "\"");
  TQuery q(std::string("select ") + table.nameField + " from " + table.table + " where " + table.idField + "=:id");
  q.Bind("id", static_cast<int64_t>(id));
  ReadInChange(db, q);
  if (q.Eof()) Refuse(code, "WARNING: " + what + " not found: it was deleted meanwhile", messageAttr);
  const std::string now = q.FieldByName(table.nameField).AsString();
  // An empty name skips this check and the key alone decides. A stored " Gym " still matches a
  // sent "Gym".
  if (!name.empty() && TrimSpaces(now) != TrimSpaces(name))
    // The name sent comes from a peer: cut short, as in a log line.
    Refuse(code, "WARNING: " + what + " " + CutForLog(TrimSpaces(name), 250) + " was renamed meanwhile to " +
                     std::string(TrimSpaces(now)) + "; nothing was changed",
           messageAttr);
  return id;
}

void RefuseBlankName(const TNamedTable& table, std::string_view name, long long code) {
  if (TrimSpaces(name).empty()) Refuse(code, "WARNING: " + std::string(table.what) + " name can not be blank");
}

void RefuseTakenName(TThreadDB& db, const TNamedTable& table, std::string_view name, long long code,
                     std::string_view text, std::optional<int64_t> except) {
  // A rename passes its own row as except, so row 5 can go from " Gym" to "Gym" without colliding
  // with itself.
  if (NameTaken(db, table, name, except)) Refuse(code, text);
}
