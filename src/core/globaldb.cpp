#include "core/globaldb.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/dbschema.h"
#include "core/dbsession.h"
#include "core/dbupgrade.h"
#include "core/globals.h"
#include "core/threaddb.h"

namespace fs = std::filesystem;

namespace {

std::mutex gOpenLock;
std::atomic<bool> gOpened{false};

// Why the last OpenGlobalDatabase failed, and why its database can only be
// read; guarded by gOpenLock.
std::string gOpenError;
std::string gWriteFault;

thread_local std::unique_ptr<TThreadDB> tGlobalDB;
thread_local std::string tGlobalPath;

void EnsureOpened() {
  if (!gOpened.load()) OpenGlobalDatabase();
}

// An index the schema asks for may need a column only the upgrade adds, or
// may meet duplicate rows of an old database; the program runs on without it.
bool IsIndexStatement(const std::string& sql) {
  std::string head;
  for (char c : sql.substr(0, 40)) head.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return head.rfind("CREATE INDEX", 0) == 0 || head.rfind("CREATE UNIQUE INDEX", 0) == 0;
}

}  // namespace

TThreadDB& GlobalDB() {
  // A connection made for another program folder (tests move gAppDir) is
  // replaced rather than reused.
  const std::string path = DatabaseFilePath();
  if (!tGlobalDB || tGlobalPath != path) {
    tGlobalDB.reset();
    tGlobalPath = path;
    tGlobalDB = std::make_unique<TThreadDB>("carrowind");
  }
  return *tGlobalDB;
}

void CloseGlobalDatabase() {
  tGlobalDB.reset();
  tGlobalPath.clear();
}

void ClearTempDir() {
  std::error_code ec;
  for (fs::directory_iterator it(gAppDir() + "temp", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    std::error_code rmEc;
    fs::remove(it->path(), rmEc);
  }
}

std::string DatabaseFileFault() {
  const TDatabaseFileState state = InspectDatabaseFile(DatabaseFilePath());
  const std::string restore = "restore it from a backup (README: Backing up and restoring the database)";
  if (!state.unusable.empty()) return "cannot be opened: " + state.unusable;
  if (!state.damage.empty()) return "is damaged (" + state.damage + ") and was left as it was; " + restore;
  if (state.userVersion > kSchemaVersion)
    return "was upgraded by a newer version of the program (schema version " + std::to_string(state.userVersion) +
           "; this version knows up to " + std::to_string(kSchemaVersion) +
           ") and was left as it was; run that version, or " + restore;
  return "";
}

bool OpenGlobalDatabase(const std::string& soundCardZoneName) {
  std::lock_guard<std::mutex> lock(gOpenLock);
  gOpened = true;
  gOpenError.clear();
  gWriteFault.clear();

  std::error_code ec;
  fs::create_directories(gAppDir() + "temp", ec);
  if (ec) DBLog("Database: unable to create the temp folder: " + ec.message());
  ClearTempDir();
  fs::create_directories(gAppDir() + "data", ec);
  if (ec || !fs::is_directory(gAppDir() + "data")) {
    gOpenError = ec ? ec.message() : std::string("not a folder");
    DBLog("Database: unable to create the data folder " + gAppDir() + "data: " + gOpenError);
    return false;
  }

  // The data folder may only now exist; a connection made before it is stale.
  CloseGlobalDatabase();
  TThreadDB& db = GlobalDB();
  if (!db.Connected()) {
    // The connection logged its error; the start names it too.
    try {
      TSqlConnection probe;
      probe.Open(DatabaseFilePath(), 0);
    } catch (const EDatabaseError& e) {
      gOpenError = e.what();
    }
    DBLog("Database: unable to open " + DatabaseFilePath());
    return false;
  }
  if (db.Connection().ReadOnly()) {
    gWriteFault = WhyNotWritable(DatabaseFilePath());
    if (gWriteFault.empty()) gWriteFault = "opened for reading only";
  }

  std::vector<std::string> failed;
  for (const auto& sql : SchemaStatements()) {
    try {
      db.Connection().Exec(sql);
    } catch (const EDatabaseError&) {
      failed.push_back(sql);
    }
  }

  TDBUpgrade upgrade(db, soundCardZoneName);
  const bool upgraded = upgrade.Run();

  // Statements that failed before the upgrade may work on the upgraded tables.
  bool schemaOk = true;
  for (const auto& sql : failed) {
    try {
      db.Connection().Exec(sql);
    } catch (const EDatabaseError& e) {
      DBLog("Database: schema statement failed: " + sql + ": " + e.what());
      if (!IsIndexStatement(sql)) {
        if (schemaOk) gOpenError = e.what();
        schemaOk = false;
      }
    }
  }

  // A database whose upgrade stopped part way does not claim the version;
  // the steps run again on the next start.
  if (upgraded && schemaOk) {
    try {
      db.Connection().Exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
    } catch (const EDatabaseError& e) {
      DBLog(std::string("Database: unable to store the schema version: ") + e.what());
    }
  }
  return schemaOk;
}

std::string DatabaseWriteFault() {
  std::lock_guard<std::mutex> lock(gOpenLock);
  return gWriteFault;
}

std::string LastDatabaseOpenError() {
  std::lock_guard<std::mutex> lock(gOpenLock);
  return gOpenError;
}

bool GlobalDBOpenDataset(TQuery& dbq) {
  EnsureOpened();
  if (ShuttingDown.load()) {
    dbq.Close();
    return true;
  }
  return GlobalDB().OpenWithRetry(dbq, dbq.SQL(), false);
}

bool GlobalDBRunQuery(TQuery& dbq, const std::string& sql) {
  EnsureOpened();
  return GlobalDB().DBRunQuery(dbq, sql);
}

bool GlobalDBRunCommand(TQuery& dbq) {
  EnsureOpened();
  return GlobalDB().DBRunCommand(dbq);
}

void GlobalDBExecSQL(TQuery& dbq, const std::string& sql) { GlobalDB().DBRunCommand(dbq, sql); }

bool GlobalDBRunCommandText(const std::string& sql) {
  EnsureOpened();
  if (ShuttingDown.load()) return false;
  return GlobalDB().DBRunCommand(sql);
}
