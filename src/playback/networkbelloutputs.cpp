#include "playback/networkbelloutputs.h"

#include "playback/audioinputstreamer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "playback/pcclientplayer.h"
#include "core/dummy.h"
#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/shareddb.h"
#include "core/threaddb.h"
#include "playback/convertedsounds.h"
#include "playback/multicastsendthread.h"
#include "playback/sharedpacer.h"
#include "playback/streamthreadstream.h"
#include "platform/realtime.h"
#include "platform/wavmp3scan.h"

using namespace std::chrono_literals;

namespace {

std::string SlotPrefix(const TBellPlay& play) { return "SoundThread[" + std::to_string(play.threadnum()) + "]"; }

}  // namespace

std::unique_ptr<TMultiCastSendThread> SendMulticast(const std::vector<std::string>& groups, const std::string& file,
                                                    TThreadDB& db, std::shared_ptr<TStartTicket> start) {
  std::vector<TMultiCastRec> list;
  for (const std::string& name : groups) {
    TQuery q(
        "select ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel from multicast where "
        "multicastname=:multicastname");
    q.Bind("multicastname", name);
    if (!db.DBRunQuery(q) || q.Eof()) continue;
    TMultiCastRec r;
    r.multicastip = q.FieldByName("ipaddress").AsString();
    r.interfaceip = q.FieldByName("interfaceip").AsString();
    r.multicastport = static_cast<int32_t>(q.FieldByName("multicastport").AsInteger());
    r.ttl = static_cast<int32_t>(q.FieldByName("ttl").AsInteger());
    r.multicasttype = static_cast<int32_t>(q.FieldByName("multicasttype").AsInteger());
    r.polycomchannel = static_cast<int32_t>(q.FieldByName("polycomchannel").AsInteger());
    WriteLog("SoundThread: Sending multicast to: " + r.multicastip + ":" + std::to_string(r.multicastport));
    list.push_back(std::move(r));
  }
  return TMultiCastSendThread::CreateMultiple(list, gPCMFormat44k(), gULawFormat8k(), file, true,
                                              TPCMAudioFormat::g711u, std::move(start));
}

void TNetworkBellOutputs::PlayMulticast(TBellPlay& play, const std::vector<std::string>& groups) {
  std::shared_ptr<TStartTicket> start = play.StartTicket();
  // Read once: the sender started here is always waited for and stopped,
  // even when multicast is switched off meanwhile, or it would run forever.
  if (!gSettings.EnableMultiCast() || groups.empty()) return;
  std::unique_ptr<TMultiCastSendThread> sender;
  {
    TSharedDBLease lease;
    sender = SendMulticast(groups, play.soundfile(), lease.db(), std::move(start));
  }

  WriteLog("SoundThread: Sending multicast audio");
  bool limitReached = false;
  while (!sender->sendfinished() && !play.Stopped()) {
    if (play.LimitPassed(1)) {
      limitReached = true;
      break;
    }
    // A stop of the bell wakes the nap. Otherwise it lasts until the
    // stream's scheduled end: the streams are paced elsewhere, and a
    // shorter step would cost every bell of a moment wakes for nothing.
    play.Nap(play.UntilLimit(1, StreamEndNap(sender->StreamEnd())));
  }
  // Over by itself: what is left never stands before a stream's refill. A
  // stopped bell keeps its place: its zone's next bell may wait for it.
  if (!play.Stopped()) LowerForWindDown();
  if (limitReached && play.limit().singleSound)
    WriteLog("SoundThread: Stopping sound after " + std::to_string(play.limit().playsecs) + " seconds.");
  WriteLog("SoundThread: Multicast send finished");
  sender->SetStopped();
  WriteLog("SoundThread: Stopped multicast threads");
  sender->TerminateAndWait();
}

void TNetworkBellOutputs::PlaySIPDestination(TBellPlay& play, const std::string& extension,
                                             const std::string& zoneCode) {
  HandOffToSIPDest(play, extension, zoneCode);
}

TClock::duration PCClientPlaySpan(const std::string& file) {
  const int ms = SoundFileLengthMs(file);
  if (ms <= 0) return TClock::duration::zero();
  if (SoundFileKind(file) != TSoundFileKind::Wav) return std::chrono::milliseconds(ms);
  // The timer sleeps in 50 ms steps, three more than the file needs.
  const auto steps = static_cast<long long>(ms / 50) + 3;
  return std::chrono::milliseconds(steps * 50);
}

namespace {

// What the PC-client path reads off a bell's sound: whether the clients'
// UDP stream can carry it, and how long they play it. Each read goes
// through the whole file; the PC-client zones of one moment share one.
struct TPCClientSound {
  bool streamable = false;
  TClock::duration span{};
};

std::shared_ptr<const TPCClientSound> PCClientSound(const std::string& file) {
  static auto* sounds = new TConvertedSounds<TPCClientSound>(false);  // used by bells until the very end
  return sounds->Get(file, "pc-client", [&] {
    TPCClientSound s;
    TMp3Frames frames;
    s.streamable = frames.Load(file);
    s.span = PCClientPlaySpan(file);
    return s;
  });
}

}  // namespace

void TNetworkBellOutputs::PlayToPCClients(TBellPlay& play, const std::vector<std::string>& players) {
  std::shared_ptr<TStartTicket> start = play.StartTicket();
  if (!gSettings.EnablePCClients()) return;
  // Read once: the clients offered the file by one transport are ended by it.
  const std::optional<TPlayTransport>& transport = play.Transport();
  // The UDP stream carries MPEG audio frames only: any other file (a WAV)
  // is announced over the clients' connections, as a bell announces it,
  // rather than leaving the clients silent for its length.
  // Held to the end of the play, so every zone of the moment finds it.
  const std::shared_ptr<const TPCClientSound> sound = PCClientSound(play.soundfile());
  const bool useTCP = (transport ? transport->pcUseTCP : gSettings.UseTCP()) || !sound->streamable;
  const int udpPort = transport ? transport->pcUDPPort : gSettings.ScheduledAudioUDPPort();
  const bool stopAfterPlay = transport && transport->pcStopAfterPlay;

  const std::string prefix = SlotPrefix(play);
  const std::shared_ptr<TPCClientPlayer> server = gPCClientPlayer();
  std::vector<TPCClientRef> offered;
  if (server)
    for (const std::string& player : players)
      if (const std::optional<TPCClientRef> client = server->OfferFile(player, play.soundfile()))
        offered.push_back(*client);
  if (useTCP && !offered.empty()) {
    // The clients are found first and the requests go out together at the
    // play's start, from the thread that opens the play's gate, as the
    // multicast streams' first packets do: this thread may be slow to wake.
    // A request that would have to wait for its connection is left to this
    // thread. The log lines wait until they are out.
    std::vector<std::optional<bool>> atOpen(offered.size());
    const auto sendAtOpen = [&] {
      for (std::size_t i = 0; i < offered.size(); ++i)
        atOpen[i] = server->TrySendAudioFileOffer(offered[i], play.soundfile());
    };
    if (start ? !start->Arrive(sendAtOpen) : (sendAtOpen(), false)) return;
    std::vector<bool> sent(offered.size());
    for (std::size_t i = 0; i < offered.size(); ++i)
      sent[i] = atOpen[i] ? *atOpen[i] : server->SendAudioFileOffer(offered[i], play.soundfile());
    for (std::size_t i = 0; i < offered.size(); ++i) {
      WriteLogExtended(prefix + " - Sending TCP Audio to PC Client: " + offered[i].peeraddress);
      // A client whose connection cannot take the request is still sent the
      // stop below: it may have got part of it.
      if (!sent[i]) play.Nap(100ms);
    }
  }
  // A stream by UDP starts without waiting for the others, but not before
  // the play's time.
  if (!WithdrawFrom(start)) return;
  start.reset();

  if (!useTCP) {
    TPlayerList list;
    for (const TPCClientRef& client : offered) {
      WriteLogExtended(prefix + " - Sending UDP audio to PC Client: " + client.peeraddress +
                       "  port: " + std::to_string(udpPort));
      list.Add(client.peeraddress, 0);
    }
    if (list.pcnt == 0) return;
    std::unique_ptr<TStreamThreadStream> stream =
        TStreamThreadStream::Create(list, udpPort, play.soundfile(), false, true);
    // The frames are paced elsewhere: the path naps until the stream's end,
    // and a stop of the bell wakes it.
    while (!stream->Finished() && !play.Stopped() && !play.LimitPassed(0))
      play.Nap(play.UntilLimit(0, StreamEndNap(stream->State()->streamEnd.load())));
    if (!play.Stopped()) LowerForWindDown();
    if (play.Stopped()) {
      WriteLog(prefix + ": Thread terminated during playback");
      stream.reset();  // terminates and joins
    } else {
      WriteLog(prefix + ": Ending client timer thread");
      stream.reset();
      WriteLog(prefix + ": Client timer thread terminated");
    }
    return;
  }

  // The clients play on their own; the path lasts as long as they do, so the
  // bell's limit and stop reach them.
  // A stop of the bell wakes the nap. Otherwise it lasts until the sound's
  // end, at most the multicast path's longest nap (a play another path gave
  // up ends within it): a shorter step would cost every zone of a moment
  // wakes for nothing, clients or none.
  const TClock::mono_point end = play.clock()->MonoNow() + sound->span;
  for (;;) {
    const TClock::mono_point now = play.clock()->MonoNow();
    if (now >= end || play.Stopped() || play.LimitPassed(0)) break;
    play.Nap(play.UntilLimit(0, std::min(std::chrono::ceil<std::chrono::milliseconds>(end - now), kLongestStreamNap)));
  }
  if (!play.Stopped()) LowerForWindDown();
  if (play.Stopped()) {
    WriteLog(prefix + ": Thread terminated during playback");
  } else {
    WriteLog(prefix + ": Ending client timer thread");
    WriteLog(prefix + ": Client timer thread terminated");
  }

  if (play.BellStopped() || stopAfterPlay) {
    for (const TPCClientRef& client : offered) {
      WriteLog(prefix + " - Sending TCP Stop to PC Client: " + client.peeraddress);
      server->SendStop(client);
    }
  }
}

namespace {

class TLiveInputStream final : public TLiveAudioStream {
 public:
  explicit TLiveInputStream(std::unique_ptr<TAudioInputStreamer> streamer) : streamer_(std::move(streamer)) {}
  void Stop() override { streamer_->Stop(); }

 private:
  std::unique_ptr<TAudioInputStreamer> streamer_;
};

}  // namespace

std::unique_ptr<TLiveAudioStream> TNetworkBellOutputs::StartLiveAudio(int, const TLiveAudioGroup& group) {
  TAISMulticastRec d;
  d.host = group.host;
  d.port = group.port;
  d.ttl = group.ttl;
  d.interfaceip = group.interfaceip;
  d.multicasttype = group.multicasttype;
  d.polycomchannel = group.polycomchannel;
  return std::make_unique<TLiveInputStream>(TAudioInputStreamer::CreateStream({d}));
}
