// A thin layer over the sqlite3 C API: one connection, and a query object that
// carries its SQL text and named parameters and holds its whole result.
//
// Values reach SQL only as bound parameters (":name" in the text); table and
// column names come from code. Results are small, so a query runs its
// statement to the end at once and keeps every row: no statement stays open
// between calls, and a caller may write while it walks the rows it read.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Every failure of the database layer. code() is the sqlite result code
// (extended when sqlite gives one).
class EDatabaseError : public std::runtime_error {
 public:
  explicit EDatabaseError(const std::string& message, int code = 1);
  int code() const { return code_; }
  // Another connection holds a lock the statement needs; trying again later
  // may succeed.
  bool IsTransient() const;
  // The machine refused it, not the data: the disk is full, a read or write
  // failed, the file is read-only or cannot be opened, memory ran out.
  bool IsResourceFailure() const;

 private:
  int code_;
};

// One value of a parameter or a result column.
using TSqlValue = std::variant<std::monostate, int64_t, double, std::string>;

// A copy of one column of the current row.
class TField {
 public:
  TField(std::string name, TSqlValue value) : name_(std::move(name)), value_(std::move(value)) {}
  const std::string& FieldName() const { return name_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
  // NULL reads as "".
  std::string AsString() const;
  // NULL and "" read as 0; text that is not a number throws EDatabaseError.
  int64_t AsInteger() const;
  double AsFloat() const;
  // A non-zero number, or the text "true" in any letter case.
  bool AsBoolean() const;
  const TSqlValue& Value() const { return value_; }

 private:
  std::string name_;
  TSqlValue value_;
};

class TSqlConnection {
 public:
  TSqlConnection() = default;
  ~TSqlConnection();
  TSqlConnection(const TSqlConnection&) = delete;
  TSqlConnection& operator=(const TSqlConnection&) = delete;

  // Opens (creating when missing) the database file, in WAL journal mode with
  // the given busy timeout. Throws EDatabaseError.
  void Open(const std::string& path, int busyTimeoutMs);
  void Close();
  bool IsOpen() const { return db_ != nullptr; }
  const std::string& Path() const { return path_; }
  void SetBusyTimeout(int ms);

  // Runs SQL text without parameters or results (PRAGMA, BEGIN, COMMIT).
  void Exec(const std::string& sql);
  // False while a BEGIN is open on this connection.
  bool AutoCommit() const;
  int64_t LastInsertId() const;
  int Changes() const;
  // True when the engine could open the file for reading only (its mode,
  // its owner, a read-only mount): every change is then refused.
  bool ReadOnly() const;
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

class TQuery {
 public:
  TQuery() = default;
  explicit TQuery(std::string sql) { SetSQL(std::move(sql)); }

  // Replaces the SQL text and closes the query. The parameter list becomes the
  // ":name" markers of the new text, in order of first appearance; a parameter
  // of the same name keeps its value.
  void SetSQL(std::string sql);
  const std::string& SQL() const { return sql_; }

  // name may be written with or without the leading ':'; names compare without
  // regard to letter case. Binding a name the SQL text does not hold throws.
  void Bind(std::string_view name, const std::string& value);
  void Bind(std::string_view name, const char* value);
  void Bind(std::string_view name, double value);
  // Stored as 1 or 0.
  void Bind(std::string_view name, bool value);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  void Bind(std::string_view name, T value) {
    SetParam(name, TSqlValue(static_cast<int64_t>(value)));
  }
  void BindNull(std::string_view name);
  // Every parameter back to NULL.
  void ClearParams();
  int ParamCount() const { return static_cast<int>(params_.size()); }
  const std::string& ParamName(int i) const;
  // The value as text, NULL as "".
  std::string ParamText(int i) const;

  // Runs the SQL text (every statement of it, in order) on the connection and
  // keeps the rows of the last statement that returns columns. Throws
  // EDatabaseError; the query is left closed after a failure.
  void Open(TSqlConnection& conn);
  void ExecSQL(TSqlConnection& conn) { Open(conn); }
  void Close();
  bool Active() const { return active_; }

  bool Eof() const { return !active_ || eof_; }
  void Next();
  void First();
  int RecordCount() const { return static_cast<int>(rows_.size()); }
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const std::string& FieldName(int i) const { return fields_.at(static_cast<size_t>(i)); }
  // The column of the current row (NULL on an empty result). A name the
  // result does not have throws EDatabaseError.
  TField FieldByName(std::string_view name) const;

 private:
  struct Param {
    std::string name;  // without ':'
    TSqlValue value;
  };
  void SetParam(std::string_view name, TSqlValue value);
  void BindStatement(sqlite3_stmt* st) const;

  std::string sql_;
  std::vector<Param> params_;
  std::vector<std::string> fields_;
  std::vector<std::vector<TSqlValue>> rows_;
  size_t row_ = 0;
  bool eof_ = true;
  bool active_ = false;
};

// The ":name" parameters of SQL text in order of first appearance (names
// without ':'), skipping quoted text and comments.
std::vector<std::string> ParseSqlParamNames(std::string_view sql);

// Why the file at path cannot be opened for writing, as the system says it
// ("Permission denied"); empty when it can (or does not exist).
std::string WhyNotWritable(const std::string& path);

// What an existing database file is like, seen without writing to it.
struct TDatabaseFileState {
  bool exists = false;
  std::string damage;  // the engine's complaint; empty when its check passed
  int64_t userVersion = 0;
  // Why the file cannot be opened at all, though it may be whole (a full
  // disk); empty when it can. Then it was not looked into.
  std::string unusable;
};
// Runs the engine's full check on the file at path and reads its
// user_version, read-only: neither the file nor its journal is written, and
// no journal is made. A missing file is no damage. First it makes sure the
// folder has room for the index of the write-ahead log that any opening
// builds in a shared memory file: the engine writes that file through a
// memory map, and a write there that finds no free block kills the process
// (SIGBUS) instead of failing.
TDatabaseFileState InspectDatabaseFile(const std::string& path);
