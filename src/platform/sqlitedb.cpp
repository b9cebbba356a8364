#include "platform/sqlitedb.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/flushtodisk.h"

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view StripColon(std::string_view name) {
  if (!name.empty() && (name.front() == ':' || name.front() == '@' || name.front() == '$')) name.remove_prefix(1);
  return name;
}

bool IsParamChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string FormatDouble(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string ValueText(const TSqlValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return FormatDouble(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

// Whole-text number parsing with a strtoX-shaped conv; false when anything
// but blanks is left over.
template <class T, class Conv>
bool ParseWhole(std::string_view text, T& out, Conv conv) {
  std::string s(Trim(text));
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const auto v = conv(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

bool ParseInt(std::string_view text, int64_t& out) {
  return ParseWhole(text, out, [](const char* s, char** end) { return std::strtoll(s, end, 10); });
}

bool ParseDouble(std::string_view text, double& out) {
  return ParseWhole(text, out, [](const char* s, char** end) { return std::strtod(s, end); });
}

class StatementGuard {
 public:
  explicit StatementGuard(sqlite3_stmt* st) : st_(st) {}
  ~StatementGuard() { sqlite3_finalize(st_); }
  StatementGuard(const StatementGuard&) = delete;
  StatementGuard& operator=(const StatementGuard&) = delete;

 private:
  sqlite3_stmt* st_;
};

}  // namespace

std::string WhyNotWritable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  return errno == ENOENT ? "" : std::strerror(errno);
}

namespace {

// The engine's message, with the system's own reason when it has one: "disk
// I/O error" alone does not tell an administrator that the disk is full, nor
// "attempt to write a readonly database" which file is read-only and why.
std::string ErrorText(sqlite3* db, int rc, const char* message) {
  std::string text = message ? message : (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  const int primary = (db ? sqlite3_extended_errcode(db) : rc) & 0xff;
  if (db && primary == SQLITE_READONLY) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file && *file) {
      if (const std::string why = WhyNotWritable(file); !why.empty()) text += " (" + std::string(file) + ": " + why + ")";
    }
  }
  // The engine keeps the system's error number for these two only; for
  // others it would be an older failure's. Its file layer reports a full
  // disk, and only that, as SQLITE_FULL.
  int sys = 0;
  if (db && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) sys = sqlite3_system_errno(db);
  if (primary == SQLITE_FULL) sys = ENOSPC;
  if (sys != 0) {
    const std::string reason = std::strerror(sys);
    if (text.find(reason) == std::string::npos) text += " (" + reason + ")";
  }
  return text;
}

[[noreturn]] void ThrowFrom(sqlite3* db, int rc) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  throw EDatabaseError(ErrorText(db, rc, nullptr), code ? code : rc);
}

// A path as the file name of a "file:" URI.
std::string UriPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

EDatabaseError::EDatabaseError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}

bool EDatabaseError::IsResourceFailure() const {
  switch (code_ & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

bool EDatabaseError::IsTransient() const {
  const int primary = code_ & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// ---------------------------------------------------------------------------
// TField

std::string TField::AsString() const { return ValueText(value_); }

int64_t TField::AsInteger() const {
  if (const auto* i = std::get_if<int64_t>(&value_)) return *i;
  if (const auto* d = std::get_if<double>(&value_)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&value_)) {
    if (Trim(*s).empty()) return 0;
    int64_t v = 0;
    if (ParseInt(*s, v)) return v;
    throw EDatabaseError("'" + *s + "' is not a valid integer value for field '" + name_ + "'");
  }
  return 0;
}

double TField::AsFloat() const {
  if (const auto* i = std::get_if<int64_t>(&value_)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  if (const auto* s = std::get_if<std::string>(&value_)) {
    if (Trim(*s).empty()) return 0.0;
    double v = 0;
    if (ParseDouble(*s, v)) return v;
    throw EDatabaseError("'" + *s + "' is not a valid floating point value for field '" + name_ + "'");
  }
  return 0.0;
}

bool TField::AsBoolean() const {
  if (const auto* i = std::get_if<int64_t>(&value_)) return *i != 0;
  if (const auto* d = std::get_if<double>(&value_)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&value_)) {
    if (EqualsNoCase(Trim(*s), "true")) return true;
    int64_t v = 0;
    return ParseInt(*s, v) && v != 0;
  }
  return false;
}

// ---------------------------------------------------------------------------
// TSqlConnection

TSqlConnection::~TSqlConnection() { Close(); }

namespace {

// The engine flushes what it writes into a file, and the log's name in its
// folder, but not the name of a database file it creates: after a power cut
// the folder could lose the file while the log that holds its tables stays.
void SyncNewFile(const std::string& path) {
  FlushToDisk(path);
  const std::string folder = FolderOf(path);
  FlushToDisk(folder);
  // The folder may be new too (a first start makes data/).
  FlushToDisk(folder + "/..");
}

}  // namespace

void TSqlConnection::Open(const std::string& path, int busyTimeoutMs) {
  Close();
  std::error_code ec;
  const bool created = !std::filesystem::exists(path, ec) && !ec;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    const std::string msg = ErrorText(db, rc, nullptr);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw EDatabaseError(msg + " (" + path + ")", code);
  }
  db_ = db;
  path_ = path;
  try {
    SetBusyTimeout(busyTimeoutMs);
    // WAL lets readers on other connections go on while one connection writes.
    Exec("PRAGMA journal_mode=WAL");
    // A change is answered OK only once it is on the disk: each commit waits
    // for the log's flush, so a power cut loses nothing acknowledged.
    Exec("PRAGMA synchronous=FULL");
    if (created) SyncNewFile(path);
  } catch (...) {
    Close();
    throw;
  }
}

void TSqlConnection::Close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void TSqlConnection::SetBusyTimeout(int ms) {
  if (db_) sqlite3_busy_timeout(db_, ms);
}

void TSqlConnection::Exec(const std::string& sql) {
  if (!db_) throw EDatabaseError("database is not open", SQLITE_MISUSE);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = ErrorText(db_, rc, err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    throw EDatabaseError(msg, sqlite3_extended_errcode(db_));
  }
}

bool TSqlConnection::ReadOnly() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

bool TSqlConnection::AutoCommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

int64_t TSqlConnection::LastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

int TSqlConnection::Changes() const { return db_ ? sqlite3_changes(db_) : 0; }

// ---------------------------------------------------------------------------
// TQuery

std::vector<std::string> ParseSqlParamNames(std::string_view sql) {
  std::vector<std::string> names;
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      ++i;
      while (i < n) {
        if (sql[i] == close) {
          // A doubled quote is the quote character itself.
          if (close != ']' && i + 1 < n && sql[i + 1] == close) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      i += 2;
      while (i + 1 < n && !(sql[i] == '*' && sql[i + 1] == '/')) ++i;
      i += 2;
    } else if (c == ':' && i + 1 < n && IsParamChar(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsParamChar(sql[j])) ++j;
      std::string name(sql.substr(i + 1, j - i - 1));
      bool seen = false;
      for (const auto& have : names) seen = seen || EqualsNoCase(have, name);
      if (!seen) names.push_back(std::move(name));
      i = j;
    } else {
      ++i;
    }
  }
  return names;
}

void TQuery::SetSQL(std::string sql) {
  Close();
  std::vector<Param> params;
  for (auto& name : ParseSqlParamNames(sql)) {
    TSqlValue value;
    for (const auto& old : params_) {
      if (EqualsNoCase(old.name, name)) value = old.value;
    }
    params.push_back({std::move(name), std::move(value)});
  }
  sql_ = std::move(sql);
  params_ = std::move(params);
}

void TQuery::SetParam(std::string_view name, TSqlValue value) {
  const std::string_view bare = StripColon(name);
  for (auto& p : params_) {
    if (EqualsNoCase(p.name, bare)) {
      p.value = std::move(value);
      return;
    }
  }
  throw EDatabaseError("Parameter '" + std::string(bare) + "' not found in: " + sql_);
}

void TQuery::Bind(std::string_view name, const std::string& value) { SetParam(name, TSqlValue(value)); }
void TQuery::Bind(std::string_view name, const char* value) {
  SetParam(name, value ? TSqlValue(std::string(value)) : TSqlValue());
}
void TQuery::Bind(std::string_view name, double value) { SetParam(name, TSqlValue(value)); }
void TQuery::Bind(std::string_view name, bool value) { SetParam(name, TSqlValue(int64_t{value ? 1 : 0})); }
void TQuery::BindNull(std::string_view name) { SetParam(name, TSqlValue()); }

void TQuery::ClearParams() {
  for (auto& p : params_) p.value.emplace<std::monostate>();
}

const std::string& TQuery::ParamName(int i) const { return params_.at(static_cast<size_t>(i)).name; }

std::string TQuery::ParamText(int i) const { return ValueText(params_.at(static_cast<size_t>(i)).value); }

void TQuery::BindStatement(sqlite3_stmt* st) const {
  const int count = sqlite3_bind_parameter_count(st);
  for (int idx = 1; idx <= count; ++idx) {
    const char* raw = sqlite3_bind_parameter_name(st, idx);
    if (!raw) continue;  // a bare '?' stays NULL
    const std::string_view bare = StripColon(raw);
    const TSqlValue* value = nullptr;
    for (const auto& p : params_) {
      if (EqualsNoCase(p.name, bare)) value = &p.value;
    }
    if (!value) continue;
    int rc = SQLITE_OK;
    if (const auto* i = std::get_if<int64_t>(value)) {
      rc = sqlite3_bind_int64(st, idx, *i);
    } else if (const auto* d = std::get_if<double>(value)) {
      rc = sqlite3_bind_double(st, idx, *d);
    } else if (const auto* s = std::get_if<std::string>(value)) {
      rc = sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(st, idx);
    }
    if (rc != SQLITE_OK) ThrowFrom(sqlite3_db_handle(st), rc);
  }
}

void TQuery::Open(TSqlConnection& conn) {
  Close();
  sqlite3* db = conn.Handle();
  if (!db) throw EDatabaseError("database is not open", SQLITE_MISUSE);

  std::vector<std::string> fields;
  std::vector<std::vector<TSqlValue>> rows;
  const char* tail = sql_.c_str();
  const char* const end = sql_.c_str() + sql_.size();
  while (tail < end) {
    sqlite3_stmt* st = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &st, &next);
    if (rc != SQLITE_OK) ThrowFrom(db, rc);
    tail = next;
    if (!st) continue;  // only blanks or a comment were left
    StatementGuard guard(st);
    BindStatement(st);

    const int ncol = sqlite3_column_count(st);
    std::vector<std::vector<TSqlValue>> stmtRows;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<TSqlValue> row;
      row.reserve(static_cast<size_t>(ncol));
      for (int c = 0; c < ncol; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(st, c));
            break;
          case SQLITE_NULL:
            row.emplace_back();
            break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            const int len = sqlite3_column_bytes(st, c);
            row.emplace_back(std::string(text ? text : "", static_cast<size_t>(len)));
          }
        }
      }
      stmtRows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ThrowFrom(db, rc);
    if (ncol > 0) {
      fields.clear();
      for (int c = 0; c < ncol; ++c) {
        const char* name = sqlite3_column_name(st, c);
        fields.emplace_back(name ? name : "");
      }
      rows = std::move(stmtRows);
    }
  }
  fields_ = std::move(fields);
  rows_ = std::move(rows);
  active_ = true;
  First();
}

void TQuery::Close() {
  active_ = false;
  fields_.clear();
  rows_.clear();
  row_ = 0;
  eof_ = true;
}

void TQuery::First() {
  row_ = 0;
  eof_ = rows_.empty();
}

void TQuery::Next() {
  if (Eof()) return;
  // At the last row the cursor stays on it and only Eof turns true, so a
  // field read after the loop still sees the last row.
  if (row_ + 1 < rows_.size()) {
    ++row_;
  } else {
    eof_ = true;
  }
}

TField TQuery::FieldByName(std::string_view name) const {
  for (size_t c = 0; c < fields_.size(); ++c) {
    if (EqualsNoCase(fields_[c], name)) {
      if (rows_.empty()) return TField(fields_[c], TSqlValue());
      return TField(fields_[c], rows_[row_][c]);
    }
  }
  throw EDatabaseError("Field '" + std::string(name) + "' not found");
}

// ---------------------------------------------------------------------------
// Looking at a file before it is opened for writing

namespace {

// The bytes the shared memory index of the log beside path grows to: 32 KiB
// for each 4096 frames the log holds, at least one such piece.
std::uintmax_t WalIndexSize(const std::string& path) {
  constexpr std::uintmax_t kPiece = 32768;
  constexpr std::uintmax_t kFramesAPiece = 4096;
  std::error_code ec;
  const std::uintmax_t walSize = std::filesystem::file_size(path + "-wal", ec);
  if (ec || walSize <= 32) return kPiece;
  // The page size is in the log's header, big-endian at byte 8 (1: 65536).
  std::uintmax_t pageSize = 512;
  unsigned char head[12] = {};
  if (FILE* f = std::fopen((path + "-wal").c_str(), "rb")) {
    if (std::fread(head, 1, sizeof head, f) == sizeof head) {
      const std::uint32_t v = (std::uint32_t{head[8]} << 24) | (std::uint32_t{head[9]} << 16) |
                              (std::uint32_t{head[10]} << 8) | std::uint32_t{head[11]};
      if (v == 1) pageSize = 65536;
      else if (v >= 512 && v <= 65536) pageSize = v;
    }
    std::fclose(f);
  }
  const std::uintmax_t frames = (walSize - 32) / (pageSize + 24);
  return (frames / kFramesAPiece + 1) * kPiece;
}

// "" when the folder of path has room for the log's index; else the reason.
std::string RoomForWalIndex(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  struct statvfs fs {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return "";
  // Not the blocks kept for the superuser: the file system keeps some of
  // those back from a memory-mapped write, whoever makes it.
  const std::uintmax_t free = std::uintmax_t{fs.f_bavail} * fs.f_frsize;
  // The index file there now is cut short and grown again by the opening;
  // the blocks it gives up are not free again at once.
  const std::uintmax_t needed = WalIndexSize(path);
  if (free >= needed) return "";
  return std::string(std::strerror(ENOSPC)) + " (" + std::to_string(free) + " bytes free in " +
         (folder.empty() ? std::string(".") : folder.string()) + ", " + std::to_string(needed) +
         " needed to open the database)";
}

}  // namespace

TDatabaseFileState InspectDatabaseFile(const std::string& path) {
  TDatabaseFileState state;
  std::error_code ec;
  state.unusable = RoomForWalIndex(path);
  if (!std::filesystem::exists(path, ec)) {
    if (ec) state.damage = ec.message();
    return state;
  }
  state.exists = true;
  if (!state.unusable.empty()) return state;
  // Without a write-ahead log beside it the file alone is the database: read
  // as immutable, the engine neither locks it nor makes a -wal or -shm file.
  // A log left by a program that was killed holds committed pages, so the
  // file is read through it, still read-only.
  const bool logged = std::filesystem::exists(path + "-wal", ec);
  const std::string uri = "file:" + UriPath(path) + (logged ? "?mode=ro" : "?immutable=1");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    state.damage = ErrorText(db, rc, nullptr);
    sqlite3_close_v2(db);
    return state;
  }
  // Rows of one text column; false, with the engine's message, on an error.
  auto rows = [&](const char* sql, std::vector<std::string>& out) {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    const bool ok = rc == SQLITE_DONE;
    if (!ok) state.damage = ErrorText(db, rc, nullptr);
    sqlite3_finalize(st);
    return ok;
  };
  std::vector<std::string> problems;
  if (rows("PRAGMA integrity_check(2)", problems) && !(problems.size() == 1 && problems[0] == "ok")) {
    // One line for the log and standard error; the engine's rows may hold
    // line breaks of their own.
    state.damage = "database disk image is malformed:";
    for (const std::string& p : problems) {
      std::string line = p.substr(0, 160);
      for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      state.damage += " " + line;
    }
  }
  std::vector<std::string> version;
  if (state.damage.empty() && rows("PRAGMA user_version", version) && !version.empty())
    state.userVersion = std::strtoll(version[0].c_str(), nullptr, 10);
  sqlite3_close_v2(db);
  return state;
}
