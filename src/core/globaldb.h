// The global database: start-up opens it, applies the schema and the upgrade
// steps; the schedule generator and the bell timer read through it from
// whichever thread they run on.
//
// sqlite connections belong to one thread, so "the global database" is one
// connection per calling thread (database name "carrowind"), made on first use
// and closed by CloseGlobalDatabase or when the thread ends.
#pragma once

#include <string>

#include "platform/sqlitedb.h"

class TThreadDB;

// Creates gAppDir() + "temp" when missing and empties it, creates
// gAppDir() + "data", opens the database, runs SchemaStatements(), then the
// upgrade steps, and stores kSchemaVersion in PRAGMA user_version once every
// step ran. soundCardZoneName is the zone that orphaned notification steps
// are pointed at (left alone when empty or not found). False (logged) when
// the database cannot be opened or a table of the schema cannot be made; a
// failed upgrade step is logged and start-up goes on.
bool OpenGlobalDatabase(const std::string& soundCardZoneName = "");
// Why the last OpenGlobalDatabase returned false, as the engine or the
// system said it; empty when it did not or gave no reason.
std::string LastDatabaseOpenError();
// Why the database file must not be opened for writing: the engine finds it
// damaged, or a newer program has upgraded its schema beyond kSchemaVersion;
// the text follows the file's path in a sentence and says what to do. Empty
// when it may be opened (or does not exist yet). Reads the file without
// writing to it or its journal, so a refused file stays as it was.
std::string DatabaseFileFault();
// After an OpenGlobalDatabase that succeeded: why the database can only be
// read (the system's reason, "Permission denied"); empty when it can be
// written. The server runs on such a database, refusing every change.
std::string DatabaseWriteFault();
// Closes the calling thread's global connection.
void CloseGlobalDatabase();
// Deletes every file (not folder) directly in gAppDir() + "temp".
void ClearTempDir();
// The calling thread's global connection, made on first use.
TThreadDB& GlobalDB();

// Each of these but GlobalDBExecSQL runs OpenGlobalDatabase first when it
// never ran in this process.
// Runs the query; true at once (query closed) once ShuttingDown is set;
// a failure is logged ("Error running qry: ") and gives false.
bool GlobalDBOpenDataset(TQuery& dbq);
// Sets the SQL text, then as GlobalDBOpenDataset.
bool GlobalDBRunQuery(TQuery& dbq, const std::string& sql);
// Runs the query in a transaction; false (logged, rolled back) on failure.
bool GlobalDBRunCommand(TQuery& dbq);
// Sets the SQL text and runs it with no transaction; errors reach the caller.
void GlobalDBExecSQL(TQuery& dbq, const std::string& sql);
// Runs the text in a transaction; does nothing and gives false once
// ShuttingDown is set; false (logged) on failure.
bool GlobalDBRunCommandText(const std::string& sql);
