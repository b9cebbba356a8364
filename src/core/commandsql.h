// How command handlers run their SQL. A read outside a change fails the
// command rather than letting an empty result stand for "none"; the reads and
// statements of a change run on the change's own transaction; and a change is
// made whole, refused with a status for the client (nothing of it stays), or
// refused by the database, which is never answered as success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class TQuery;
class TRequestReader;
class TThreadDB;

// A read outside a change: TThreadDB retries a lock conflict and logs a
// failure; a query that still cannot run throws EDatabaseError
// (logPrefix + "Unable to read: " + its SQL).
void ReadOrThrow(TThreadDB& db, TQuery& q, std::string_view logPrefix);

// A read inside a change's transaction. The write lock is already held, so
// there is nothing to retry, and the read must not be skipped at shutdown the
// way DBRunQuery skips it: an empty result would let a duplicate through. An
// error rolls the whole change back.
void ReadInChange(TThreadDB& db, TQuery& q);

// A statement of a change; its error rolls the whole change back.
void WriteInChange(TThreadDB& db, TQuery& q);

// field of the query's current row, or nothing when the query found no row.
std::optional<int64_t> FirstId(TQuery& q, std::string_view field);

// Parameter i as names are kept: double quotes doubled, the stored form.
std::string NameParam(const TRequestReader& request, std::size_t i);

// A command's refusal, thrown inside its change so that whatever the change
// had already written is rolled back with it. status is the command's reply.
struct TCommandRefusal {
  std::string status;
};

// Throws the refusal StatusError(code, message, messageAttr).
[[noreturn]] void Refuse(long long code, std::string_view message, std::string_view messageAttr = "MESSAGE");

using TChangeBody = std::function<void(TThreadDB&)>;

struct TChangeAnswer {
  bool made = false;   // false: refused, and nothing of the change stays
  std::string status;  // StatusOK(), or the status the change was refused with
};

// Runs body as one change. Nothing when the database refused it (DBTransaction
// has logged the database's own error and rolled it back); otherwise made, or
// the refusal body threw.
std::optional<TChangeAnswer> TryChange(TThreadDB& db, const TChangeBody& body);

// As TryChange, but a change the database refused throws EDatabaseError
// with the text logPrefix + "Unable to " + what, for the caller's router to
// log and answer with its error status. When the machine, not the data,
// refused it (a full disk, an I/O error, a read-only file), the text names
// that cause: "...Unable to add bell: database or disk is full".
TChangeAnswer RunChange(TThreadDB& db, std::string_view logPrefix, const std::string& what, const TChangeBody& body);

// As RunChange, but a change the database refused is logged with that text
// and answers StatusError(failedCode, failedMessage) (not made), for clients
// that know a code of the command's own for it; the message names a cause
// of the machine's as above: "WARNING: Unable to add zone: database or disk
// is full".
TChangeAnswer RunChange(TThreadDB& db, std::string_view logPrefix, const std::string& what, long long failedCode,
                        std::string_view failedMessage, const TChangeBody& body);

// A table of named rows (zones, notifications, day schedules, sound
// sequences): the table, its key and its name column, all from code.
struct TNamedTable {
  const char* table;
  const char* idField;
  const char* nameField;
  const char* what;  // "Zone": how a refusal names a row
};

// The named tables more than one command family looks rows up in.
inline constexpr TNamedTable kZoneTable{"zone", "zoneid", "zonename", "Zone"};
inline constexpr TNamedTable kNotificationTable{"notification", "notificationid", "name", "Notification"};
inline constexpr TNamedTable kDayScheduleTable{"dayschedule", "dayscheduleid", "schedulename", "Day schedule"};
inline constexpr TNamedTable kSequenceTable{"soundsequence", "sequenceid", "name", "Sound sequence"};

// A row found by name: its key and its name as stored.
struct TNamedRow {
  int64_t id;
  std::string name;
};

// Inside a change: the row of that name. Names are compared as the windows
// read them, without the blanks around them, so a row an older build stored
// padded (" Lockdown ") is found by its bare name; a row of exactly that name
// comes first, and a bare name two padded rows share finds neither.
std::optional<TNamedRow> NamedRow(TThreadDB& db, const TNamedTable& table, std::string_view name);
std::optional<int64_t> NamedRowId(TThreadDB& db, const TNamedTable& table, std::string_view name);

// As NamedRowId, for a command that changes nothing: a read that cannot run
// throws EDatabaseError, as ReadOrThrow does, rather than finding no row.
std::optional<int64_t> ReadNamedRowId(TThreadDB& db, const TNamedTable& table, std::string_view name,
                                      std::string_view logPrefix);

// Inside a change: true when a row other than except is named name, both
// read without the blanks around them.
bool NameTaken(TThreadDB& db, const TNamedTable& table, std::string_view name,
               std::optional<int64_t> except = std::nullopt);

// Inside a change: the row an edit, rename or delete acts on. idText (an
// optional attribute) names it by key, and wins over the name: a window sends
// the key of the row its operator saw with the name it showed him, so a row
// renamed meanwhile (its name handed on to another row, perhaps) is never
// mistaken for the one he meant. A key no row has is refused as deleted
// meanwhile, a row whose name is no longer the one sent as renamed meanwhile,
// both with code, and nothing changes. Without a key the row is looked up by
// name (NamedRowId), and none is refused with code and notFoundText. A key
// that is no number throws EXmlRequestError.
int64_t RowToChange(TThreadDB& db, const TNamedTable& table, std::string_view idText, std::string_view name,
                    long long code, std::string_view notFoundText, std::string_view messageAttr = "MESSAGE");

// Refuses a new name that is empty once its blanks are dropped, with code and
// the text "WARNING: <what> name can not be blank".
void RefuseBlankName(const TNamedTable& table, std::string_view name, long long code);

// Inside a change: refuses name with code and text when a row other than
// except holds it, both read without the blanks around them.
void RefuseTakenName(TThreadDB& db, const TNamedTable& table, std::string_view name, long long code,
                     std::string_view text, std::optional<int64_t> except = std::nullopt);
