// The DAYSCHEDULER commands: list, read, add, rename, duplicate and delete
// day schedules, add, edit and delete their bells (one at a time or a series
// at a fixed interval), copy one zone's bells to another zone, and read the
// sign messages a bell may show.
//
// Schedule, zone, sequence and sound file names from requests are used with
// their double quotes doubled (EscapeQuotes), the stored form; every name,
// id and time reaches SQL only as a bound value. Times of day travel as
// "hh:mm:ss AM/PM" and are stored as "HH:MM:SS".
#pragma once

#include <string>
#include <string_view>

#include "core/commandfamily.h"

class TRequestReader;
class TThreadDB;

// The router the in-process and remote command routers call for object
// DAYSCHEDULER. An unknown command leaves reply empty. Malformed requests,
// times that do not convert, failed reads and failed writes throw; the
// calling router turns them into its error status.
void ProcessDaySchedulerCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

class TDaySchedulerFunctions {
 public:
  using Entry = TCommandEntry<TDaySchedulerFunctions>;
  static const Entry kCommands[];
  static const Entry* Find(std::string_view command);

  void ListDaySchedules(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetZonesForDaySchedule(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetAnetdMessage(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetEmClockMessage(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetSTechMessage(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetDaySchedule(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetDayScheduleWithZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void AddDaySchedule(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void RenameDaySchedule(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void DeleteDaySchedule(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void AddBell(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void AddBellRange(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ListSequences(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void DeleteBell(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void EditBell(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void DuplicateDaySchedule(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void CopyZoneSchedule(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UpdateDayScheduleSoundPaths(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GenerateSchedule(const TRequestReader& request, std::string& reply, TThreadDB& db);
};
