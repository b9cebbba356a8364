// The SOUNDSEQUENCES commands.
#pragma once

#include <string>

class TRequestReader;
class TThreadDB;

// The router the in-process and remote command routers call for object
// SOUNDSEQUENCES. An unknown command leaves reply empty. Malformed requests and
// failed reads throw; the calling router turns them into its error status.
void ProcessSoundSequenceCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);
