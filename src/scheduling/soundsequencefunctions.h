// The SOUNDSEQUENCES commands: list, read, add, rename, duplicate and delete
// sound sequences, add, edit and delete their sounds, and move sound paths of
// an older installation into this program's sounds folder.
//
// A sequence is a named list of sound files, each with a delay in whole
// seconds from the start of the bell; at most one sound per delay. Sequence
// names and sound files are stored and looked up exactly as sent (a name read
// back from LISTSEQUENCES finds its sequence again), and reach SQL only as
// bound values.
#pragma once

#include <string>
#include <string_view>

#include "core/commandfamily.h"

class TRequestReader;
class TThreadDB;

// The router the in-process and remote command routers call for object
// SOUNDSEQUENCES. An unknown command leaves reply empty. Malformed requests and
// failed reads throw; the calling router turns them into its error status.
void ProcessSoundSequenceCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

class TSoundSequenceFunctions {
 public:
  using Entry = TCommandEntry<TSoundSequenceFunctions>;
  static const Entry kCommands[];
  static const Entry* Find(std::string_view command);

  void ListSequences(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetSequence(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void AddSequence(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void RenameSequence(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void DeleteSequence(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void AddSound(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void DeleteSound(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void EditSound(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UpdateSoundPaths(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void DuplicateSequence(const TRequestReader& request, std::string& reply, TThreadDB& db);
};
