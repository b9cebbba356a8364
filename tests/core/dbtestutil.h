// Helpers for the database tests: a raw sqlite connection that sets up and
// inspects files independently of the code under test, a capture of the
// database layer's log lines, and scoped process flags.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dbsession.h"
#include "core/globals.h"
#include "platform/clock.h"

class TRawDb {
 public:
  explicit TRawDb(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~TRawDb() { sqlite3_close_v2(db_); }
  TRawDb(const TRawDb&) = delete;
  TRawDb& operator=(const TRawDb&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + " in: " + sql);
    }
  }
  // Every row, every value as text ("<null>" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        row.push_back(t ? t : "<null>");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    return rows;
  }
  std::string Scalar(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
  }
  bool HasTable(const std::string& name) {
    return Scalar("select count(*) from sqlite_master where type='table' and name='" + name + "'") == "1";
  }
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> cols;
    for (auto& r : Rows("select name from pragma_table_info('" + table + "')")) cols.push_back(r[0]);
    return cols;
  }
  bool HasColumn(const std::string& table, const std::string& column) {
    for (auto& c : Columns(table))
      if (c == column) return true;
    return false;
  }
  // Every object's definition and every table's rows, to compare two states.
  std::string Dump() {
    std::string out = "user_version=" + Scalar("PRAGMA user_version") + "\n";
    for (auto& obj : Rows("select type,name,ifnull(sql,'') from sqlite_master order by type,name")) {
      out += obj[0] + " " + obj[1] + ": " + obj[2] + "\n";
      if (obj[0] != "table" || obj[1].rfind("sqlite_", 0) == 0) continue;
      for (auto& row : Rows("select * from \"" + obj[1] + "\" order by rowid")) {
        out += "  ";
        for (auto& v : row) out += v + "|";
        out += "\n";
      }
    }
    return out;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Another connection holding the write lock from construction until Release
// or destruction. In WAL mode readers go on; every other writer waits for it
// (or fails at once with busy timeout 0).
class TWriteLock {
 public:
  explicit TWriteLock(const std::string& path) : db_(std::make_unique<TRawDb>(path)) { db_->Exec("BEGIN IMMEDIATE"); }
  ~TWriteLock() { Release(); }
  void Release() {
    if (!db_) return;
    db_->Exec("ROLLBACK");
    db_.reset();
  }

 private:
  std::unique_ptr<TRawDb> db_;
};

// Collects every line the database layer logs while it lives.
class TLogCapture {
 public:
  TLogCapture() {
    SetDatabaseLogObserver([this](const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    });
  }
  ~TLogCapture() { SetDatabaseLogObserver({}); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  std::string Text() {
    std::string all;
    for (auto& l : Lines()) all += l + "\n";
    return all;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class TShuttingDownScope {
 public:
  TShuttingDownScope() { ShuttingDown = true; }
  ~TShuttingDownScope() { ShuttingDown = false; }
};

// The process clock set to a local date and time for the life of the object.
class TLocalClockScope {
 public:
  TLocalClockScope(int year, int month, int day, int hour = 12) : saved_(GetClock()) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_isdst = -1;
    SetClock(std::make_shared<TManualClock>(std::chrono::system_clock::from_time_t(std::mktime(&t))));
  }
  ~TLocalClockScope() { SetClock(saved_); }

 private:
  std::shared_ptr<TClock> saved_;
};

inline bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
