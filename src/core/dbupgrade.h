// The schema upgrade that start-up runs on every start, after the schema's
// CREATE ... IF NOT EXISTS statements and before anything else reads a table.
// It brings a database made by an older program version to the current
// shape; every step is idempotent, so a second start changes nothing.
#pragma once

#include <string>

class TThreadDB;

class TDBUpgrade {
 public:
  // soundCardZoneName: the zone orphaned notification steps are pointed at.
  TDBUpgrade(TThreadDB& db, std::string soundCardZoneName);

  // Runs every step in order. An unguarded failure ends the run: it is
  // logged, the remaining steps wait for the next start, and the result is
  // false.
  bool Run();

  void UpgradeTables();
  void UpgradeZoneTable();
  void PopulateCalScheduleTable();
  void UpdateNotificationEventZones();
  void UpgradeScheduleItemTable();
  void UpgradeBarixTable();
  void UpdateTrialData();
  void UpgradeSIPExtension();
  void UpgradeSIPDestinationTable();
  void UpgradeMulticastTable();

  // A table (or view) of that name exists; errors reach the caller.
  bool TableExists(const std::string& table);
  bool ColumnExists(const std::string& table, const std::string& column);

 private:
  // ALTER TABLE ... ADD COLUMN when the table exists and lacks the column.
  // Errors reach the caller (an unguarded statement).
  void AddColumn(const std::string& table, const std::string& column, const std::string& declaration);
  // The same with its failure ignored.
  void AddColumnGuarded(const std::string& table, const std::string& column, const std::string& declaration);
  void FixDemoSoundFiles(const std::string& selectSql, const std::string& idField, const std::string& updateSql);

  TThreadDB& db_;
  std::string soundCardZoneName_;
};
