// One thread's own connection to the database, and the standard ways the
// program runs SQL on it: reads with one retry and full logging, writes in a
// transaction, bare statements whose errors reach the caller, and the
// duplicate check of every "add" and "rename" command.
//
// Each thread that touches the database owns exactly one TThreadDB for its
// whole life and passes it to every routine that runs SQL for it. The object
// has no lock: it must not be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/sqlitedb.h"
#include "platform/writeturns.h"

// The turns the program's write transactions take, one at a time, in the
// order they come (a write transaction on a TThreadDB holds one from its
// BEGIN to its COMMIT or ROLLBACK).
TWriteTurns& DatabaseWriteTurns();

class TThreadDB {
 public:
  // Opens gAppDir() + "data/carrowind.db" under a new session name; the
  // database name is "th" + the session name. A failed open is retried once
  // after 50 ms, then logged; the object is still made, unconnected. Each
  // operation on an unconnected object opens it again first (descriptors or
  // disk space may be back), and fails as before when that fails too.
  TThreadDB();
  // The same under a database name of the caller's choosing (the global
  // database's connections are named "carrowind").
  explicit TThreadDB(std::string databaseName);
  ~TThreadDB();
  TThreadDB(const TThreadDB&) = delete;
  TThreadDB& operator=(const TThreadDB&) = delete;

  const std::string& SessionName() const { return sessionName_; }
  const std::string& DatabaseName() const { return databaseName_; }
  bool Connected() const { return conn_.IsOpen(); }
  // Opens the connection again when it is not open; true when it is open.
  // The first failure of a run of them is logged, and the open that ends it.
  bool EnsureOpen();
  // Why the last open failed ("" once open).
  const std::string& OpenError() const { return openError_; }
  // How long sqlite itself waits for another connection's lock before a
  // statement fails as busy (5000 ms unless changed).
  void SetBusyTimeout(int ms) { conn_.SetBusyTimeout(ms); }

  // Runs the query and leaves it on its first row. Once ShuttingDown is set it
  // does nothing but close the query and returns true, so read loops end at
  // once. A lock conflict is tried again after 100 ms; a failure is logged
  // ("Error running qry: " + SQL + ": " + message, then one "SQL Param[i]="
  // line per parameter) and returns false.
  bool DBRunQuery(TQuery& dbq);
  // Sets the SQL text, then as above; the error line names sql and no
  // parameter lines follow.
  bool DBRunQuery(TQuery& dbq, const std::string& sql);

  // Runs the query in a transaction: true when it ran and committed; false
  // (logged, rolled back) otherwise. Does not look at ShuttingDown.
  bool DBRunCommand(TQuery& dbq);
  // Sets the SQL text and runs it with no transaction of its own; every error
  // reaches the caller as EDatabaseError. Used for the steps of multi-step
  // changes, usually inside DBTransaction.
  void DBRunCommand(TQuery& dbq, const std::string& sql);
  // Runs text without parameters in a transaction; false (logged, rolled
  // back) when it fails.
  bool DBRunCommand(const std::string& sql);

  // True when a row of table has field equal to value (sqlite's string
  // equality; no trimming or case folding). table and field come from code;
  // value is bound. Errors reach the caller.
  bool DBDuplicateCheck(const std::string& table, const std::string& field, const std::string& value);

  // Runs body in one transaction: every statement it runs commits together,
  // or none does. A database error inside body rolls back, is logged and
  // gives false; any other exception rolls back and propagates. Nested calls
  // (and DBRunCommand inside body) use savepoints of the outer transaction.
  bool DBTransaction(const std::function<void(TThreadDB&)>& body);
  // The database's error of the last DBTransaction that gave false (its
  // start, a statement of body, or the commit); cleared by one that commits.
  const EDatabaseError& LastTransactionError() const { return lastTxError_; }

  int64_t LastInsertId() const { return conn_.LastInsertId(); }
  int Changes() const { return conn_.Changes(); }
  TSqlConnection& Connection() { return conn_; }

 private:
  friend bool GlobalDBOpenDataset(TQuery& dbq);
  class TxScope;
  bool OpenWithRetry(TQuery& dbq, const std::string& sql, bool logParams);
  void Connect();
  bool TryOpen();

  std::string sessionName_;
  std::string databaseName_;
  TSqlConnection conn_;
  int savepointDepth_ = 0;
  std::string openError_;
  bool reopenLogged_ = false;  // a failed open again is logged once a run
  EDatabaseError lastTxError_{"", 0};
};

// The reply text of a command whose database connection cannot be opened:
// it did nothing, and must not be answered as done.
std::string DatabaseNotOpenMessage(const TThreadDB& db);
