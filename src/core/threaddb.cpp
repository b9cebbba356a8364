#include "core/threaddb.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "core/asciicase.h"
#include "core/dbsession.h"
#include "core/globals.h"
#include "platform/writeturns.h"

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The retry pauses are back-offs against another connection's lock, so they
// run on real time, not on the injectable schedule clock.
void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// This thread holds a turn: a transaction it opens on another connection
// meanwhile does not line up behind itself.
thread_local bool tHoldsTurn = false;

bool IsSecretName(const std::string& name) {
  return AsciiLower(name).find("password") != std::string::npos;
}

bool IsPlainIdentifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

}  // namespace

TWriteTurns& DatabaseWriteTurns() {
  // Never destroyed: threads still winding down at exit may write.
  static TWriteTurns* const turns = new TWriteTurns;
  return *turns;
}

// A transaction on the connection, or a savepoint when one is already open,
// rolled back unless committed.
class TThreadDB::TxScope {
 public:
  explicit TxScope(TThreadDB& db) : db_(db) {}
  ~TxScope() {
    if (started_ && !done_) Rollback();
    GiveTurn();
  }
  TxScope(const TxScope&) = delete;
  TxScope& operator=(const TxScope&) = delete;

  void Begin() {
    if (db_.conn_.AutoCommit()) {
      // In line first; a turn not given within the busy timeout (a writer
      // that holds its transaction that long) leaves the wait to sqlite.
      if (!tHoldsTurn && DatabaseWriteTurns().Take(std::chrono::milliseconds(kBusyTimeoutMs))) {
        tHoldsTurn = true;
        holdsTurn_ = true;
      }
      // IMMEDIATE takes the write lock now, under the busy timeout; a deferred
      // transaction could fail at its first write without waiting.
      try {
        db_.conn_.Exec("BEGIN IMMEDIATE");
      } catch (...) {
        GiveTurn();
        throw;
      }
    } else {
      savepoint_ = "tolvex_sp" + std::to_string(db_.savepointDepth_ + 1);
      db_.conn_.Exec("SAVEPOINT " + savepoint_);
      ++db_.savepointDepth_;
    }
    started_ = true;
  }

  // Begin, tried three times 200 ms apart while another connection holds the
  // lock; false (logged) when it cannot start.
  bool BeginWithRetry() {
    for (int attempt = 1;; ++attempt) {
      try {
        Begin();
        return true;
      } catch (const EDatabaseError& e) {
        if (attempt >= 3 || !e.IsTransient()) {
          db_.lastTxError_ = e;
          DBLog(std::string("Database Error Starting Transaction: ") + e.what());
          return false;
        }
        Pause(200);
      }
    }
  }

  void Commit() {
    if (savepoint_.empty()) {
      db_.conn_.Exec("COMMIT");
      GiveTurn();
    } else {
      db_.conn_.Exec("RELEASE " + savepoint_);
      --db_.savepointDepth_;
    }
    done_ = true;
  }

  void Rollback() noexcept {
    done_ = true;
    // sqlite may already have ended the transaction itself (on a full disk or
    // an I/O error); then these statements fail and there is nothing to undo.
    try {
      if (savepoint_.empty()) {
        if (!db_.conn_.AutoCommit()) db_.conn_.Exec("ROLLBACK");
      } else {
        --db_.savepointDepth_;
        db_.conn_.Exec("ROLLBACK TO " + savepoint_);
        db_.conn_.Exec("RELEASE " + savepoint_);
      }
    } catch (...) {
    }
    if (db_.conn_.AutoCommit()) db_.savepointDepth_ = 0;
    if (savepoint_.empty()) GiveTurn();
  }

 private:
  void GiveTurn() noexcept {
    if (!holdsTurn_) return;
    holdsTurn_ = false;
    tHoldsTurn = false;
    DatabaseWriteTurns().Give();
  }

  TThreadDB& db_;
  bool holdsTurn_ = false;
  std::string savepoint_;
  bool started_ = false;
  bool done_ = false;
};

TThreadDB::TThreadDB() : sessionName_(CreateDBSession()), databaseName_("th" + sessionName_) { Connect(); }

TThreadDB::TThreadDB(std::string databaseName)
    : sessionName_(CreateDBSession()), databaseName_(std::move(databaseName)) {
  Connect();
}

TThreadDB::~TThreadDB() { conn_.Close(); }

bool TThreadDB::TryOpen() {
  try {
    conn_.Open(DatabaseFilePath(), kBusyTimeoutMs);
    openError_.clear();
    savepointDepth_ = 0;
    return true;
  } catch (const EDatabaseError& e) {
    openError_ = e.what();
    return false;
  }
}

void TThreadDB::Connect() {
  if (TryOpen()) return;
  Pause(50);
  if (!TryOpen()) DBLog("ERROR: Unable to initialize thread database object: " + openError_);
}

bool TThreadDB::EnsureOpen() {
  if (conn_.IsOpen()) return true;
  // No pause here: the thread that asks has work to answer, and the next
  // operation tries again.
  if (TryOpen()) {
    DBLog("Thread database object " + databaseName_ + " opened again");
    reopenLogged_ = false;
    return true;
  }
  if (!reopenLogged_) {
    DBLog("ERROR: Unable to open thread database object again: " + openError_);
    reopenLogged_ = true;
  }
  return false;
}

std::string DatabaseNotOpenMessage(const TThreadDB& db) {
  return "WARNING: The database is not open: " + db.OpenError();
}

bool TThreadDB::OpenWithRetry(TQuery& dbq, const std::string& sql, bool logParams) {
  EnsureOpen();
  try {
    dbq.Open(conn_);
    return true;
  } catch (const EDatabaseError& e) {
    if (!e.IsTransient()) {
      // Only a lock held by another connection can clear by itself; any
      // other error would fail the same way 100 ms later.
      DBLog("Error running qry: " + sql + ": " + e.what());
    } else {
      Pause(100);
      try {
        dbq.Open(conn_);
        return true;
      } catch (const EDatabaseError& e2) {
        DBLog("Error running qry: " + sql + ": " + e2.what());
      }
    }
  }
  if (logParams) {
    for (int i = 0; i < dbq.ParamCount(); ++i) {
      const std::string value = IsSecretName(dbq.ParamName(i)) ? "***" : dbq.ParamText(i);
      DBLog("SQL Param[" + std::to_string(i) + "]=" + value);
    }
  }
  return false;
}

bool TThreadDB::DBRunQuery(TQuery& dbq) {
  if (ShuttingDown.load()) {
    dbq.Close();
    return true;
  }
  return OpenWithRetry(dbq, dbq.SQL(), true);
}

bool TThreadDB::DBRunQuery(TQuery& dbq, const std::string& sql) {
  if (ShuttingDown.load()) {
    dbq.Close();
    return true;
  }
  dbq.SetSQL(sql);
  return OpenWithRetry(dbq, sql, false);
}

bool TThreadDB::DBRunCommand(TQuery& dbq) {
  return DBTransaction([&dbq](TThreadDB& db) { dbq.ExecSQL(db.conn_); });
}

void TThreadDB::DBRunCommand(TQuery& dbq, const std::string& sql) {
  EnsureOpen();
  dbq.SetSQL(sql);
  dbq.ExecSQL(conn_);
}

bool TThreadDB::DBRunCommand(const std::string& sql) {
  TQuery q(sql);
  return DBRunCommand(q);
}

bool TThreadDB::DBDuplicateCheck(const std::string& table, const std::string& field, const std::string& value) {
  if (!IsPlainIdentifier(table) || !IsPlainIdentifier(field))
    throw EDatabaseError("DBDuplicateCheck: bad table or field name: " + table + "." + field);
  TQuery q("select " + field + " from " + table + " where " + field + "=:value;");
  q.Bind("value", value);
  EnsureOpen();
  q.Open(conn_);
  return !q.Eof();
}

bool TThreadDB::DBTransaction(const std::function<void(TThreadDB&)>& body) {
  EnsureOpen();
  TxScope tx(*this);
  if (!tx.BeginWithRetry()) return false;
  try {
    body(*this);
    tx.Commit();
    lastTxError_ = EDatabaseError("", 0);
    return true;
  } catch (const EDatabaseError& e) {
    tx.Rollback();
    lastTxError_ = e;
    DBLog(std::string("Database Error: ") + e.what());
    return false;
  }
  // Any other exception leaves through TxScope's destructor, which rolls back.
}
