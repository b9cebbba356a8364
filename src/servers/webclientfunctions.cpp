#include "servers/webclientfunctions.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/asciicase.h"
#include "core/commandsql.h"
#include "core/dummy.h"
#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "platform/sqlitedb.h"

namespace {

const std::string kLogPrefix = "WebClientFunctions: ";

// The files of folder whose name ends in ext (".mp3"), as folder + name. The
// desktop file search these lists come from matched extensions without
// regard to case, so "BELL.WAV" is a WAV file too. Folders are not files.
void AddFiles(const std::string& folder, std::string_view ext, std::vector<std::string>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (it->is_directory(typeEc)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() > ext.size() && EqualsNoCase(std::string_view(name).substr(name.size() - ext.size()), ext))
      out.push_back(folder + name);
  }
}

// The string list's default sort: without regard to case; names that differ
// only in case keep the order they were found in.
void SortFiles(std::vector<std::string>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const std::string& a, const std::string& b) { return AsciiLower(a) < AsciiLower(b); });
}

enum class TKinds { Mp3AndWav, WavOnly, Mp3Only };

std::string FileListReply(TKinds kinds) {
  const std::string folder = SoundsFolder();
  std::vector<std::string> files;
  if (kinds != TKinds::WavOnly) AddFiles(folder, ".mp3", files);
  if (kinds != TKinds::Mp3Only) AddFiles(folder, ".wav", files);
  SortFiles(files);
  TResponseBuilder out;
  out.AddElement("SOUNDDIR", {}, folder);
  out.AddCount(static_cast<long long>(files.size()));
  for (const std::string& f : files) out.AddItem("FILE", {{"FILENAME", f}});
  return out.Text();
}

bool ZoneHasMulticastPlayer(TThreadDB& db, const std::string& zone) {
  TQuery q("select zoneid from zone where zonename=:zonename;");
  q.Bind("zonename", zone);
  // A failed read ends the command: an empty result must not stand for
  // "no such zone".
  ReadOrThrow(db, q, kLogPrefix);
  if (q.Eof()) return false;
  const int64_t zoneId = q.FieldByName("zoneid").AsInteger();
  TQuery players("select playername from zoneplayer where zoneid=:zoneid;");
  players.Bind("zoneid", zoneId);
  ReadOrThrow(db, players, kLogPrefix);
  for (; !players.Eof(); players.Next()) {
    const std::string name = players.FieldByName("playername").AsString();
    if (name.size() > 6 && name.starts_with("MCAST:")) return true;
  }
  return false;
}

}  // namespace

const TWebClientFunctions::Entry TWebClientFunctions::kCommands[] = {
    {"LISTSOUNDFILES", &TWebClientFunctions::ListSoundFiles},
    {"LISTSOUNDFILESWITHZONE", &TWebClientFunctions::ListSoundFilesWithZone},
};

const TWebClientFunctions::Entry* TWebClientFunctions::Find(std::string_view command) {
  return FindCommand(kCommands, command);
}

void ProcessWebClientCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  RunFamilyCommand<TWebClientFunctions>(request, reply, db);
}

void TWebClientFunctions::ListSoundFiles(const TRequestReader&, std::string& reply, TThreadDB&) {
  reply = FileListReply(TKinds::Mp3AndWav);
}

void TWebClientFunctions::ListSoundFilesWithZone(const TRequestReader& request, std::string& reply,
                                                 TThreadDB& db) {
  request.RequireParameters();
  const std::string zone = EscapeQuotes(request.Param(0));
  // Without Barix devices every output plays WAV only.
  if (!gSettings.EnableBarix()) {
    reply = FileListReply(TKinds::WavOnly);
    return;
  }
  const std::string soundCard = gsoundcardzonename();
  if ((!soundCard.empty() && zone == soundCard) || (zone.size() > 6 && zone.starts_with("SCARD:"))) {
    reply = FileListReply(TKinds::Mp3AndWav);
    return;
  }
  if ((zone.size() > 4 && zone.starts_with("SIP:")) || ZoneHasMulticastPlayer(db, zone)) {
    reply = FileListReply(TKinds::WavOnly);
    return;
  }
  // Format 0 streams MP3 to the Barix devices; the others carry PCM from WAV files.
  reply = FileListReply(gSettings.BarixFormat() == 0 ? TKinds::Mp3Only : TKinds::WavOnly);
}
