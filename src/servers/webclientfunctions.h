// The WEBCLIENT commands, for remote clients only (the in-process router does
// not know the object): the sound files of the program's sounds folder a
// remote console may pick, for any zone or for what one zone's outputs can
// play.
#pragma once

#include <string>
#include <string_view>

#include "core/commandfamily.h"

class TRequestReader;
class TThreadDB;

// The router the web app server calls for object WEBCLIENT. An unknown
// command leaves reply empty; a request that cannot be served throws.
void ProcessWebClientCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

class TWebClientFunctions {
 public:
  using Entry = TCommandEntry<TWebClientFunctions>;
  static const Entry kCommands[];
  static const Entry* Find(std::string_view command);

  void ListSoundFiles(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ListSoundFilesWithZone(const TRequestReader& request, std::string& reply, TThreadDB& db);
};
