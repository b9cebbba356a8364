// TRTPReceiveTH: the media side of a call answered by a local extension (or
// of a Cisco phone's multicast command). It takes the caller's RTP, plays
// the connect sound back, collects RFC 4733 digits into a code, and turns a
// zone code into a live page: every audio packet then goes to the zone's
// multicast and Polycom groups, Cisco phones, PC clients and Barix devices.
// A notification code goes to the alert state instead.
//
// Threads: one thread owns the socket and does all the work, packet by
// packet, so the page state needs no lock. It runs in the ordinary class
// while anyone's packets may be the caller's; once the caller's source is
// settled, the kernel drops every other sender's datagrams before they are
// read (a filter on the port that still lets the caller's NAT move it and
// the SDP's own media take the call back), and only then does the thread
// carry the page above the bells. A re-INVITE that opens the contest again
// lifts the filter and lowers the thread. A multicast page reads whoever
// sends to its group, in the ordinary class. Time-outs are checked at every
// turn of the loop, so a call ends on time whatever packets arrive. Cisco phone
// commands run on their own threads, each phone's in the order they were
// given (a page's stop never reaches a phone after the next page's start),
// and are joined when the call ends; the zone's other outputs never wait
// for them. A page whose caller has sent nothing for a while ends as a
// hang-up would: a caller gone without a BYE frees the extension.
// When the call ends the thread gives the port up at once and plays out
// what the caller's source still kept on its own; its owner keeps it until
// it has finished, and destroying it cuts that short. A page holds the
// devices it pages (TPageDeviceHold): a page keyed later, or an alarm,
// takes those it shares, this one goes on on the rest and gets them back
// when that one ends; a page left with none ends as a hang-up would, kept
// words and all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/ciscocommandthread.h"
#include "platform/clock.h"
#include "platform/netsocket.h"
#include "playback/globalnetwork.h"
#include "playback/rtpheader.h"
#include "sip/callersource.h"
#include "sip/sipudptthread.h"
#include "sip/pagedevicehold.h"

class TRTPSend;
class TThreadDB;

struct TSIPZone {
  int zoneid = 0;
  std::string zonename, sipcode;
};

struct TSIPAlert {
  std::string alertname, sipcode;
};

struct TMultiAddress {
  std::string multicastip;
  int multicastport = 0;
  std::string interfaceip;
  int ttl = 0, multicasttype = 0, polycomchannel = 0;
};

struct TCiscoGroup {
  int ciscozoneid = 0;
  std::string multicastip;
  int multicastport = 0;
  std::string interfaceip;
  int ttl = 0, volume = 0;
  std::vector<TCiscoPhoneSendRecord> ciscophones;
};

struct TSIPPlayerList {
  std::vector<std::string> plist;  // PC client addresses
  std::vector<std::string> blist;  // Barix device addresses
  std::vector<TMultiAddress> mlist;
  std::vector<TCiscoGroup> clist;
};

class TLiveMp3Encoder;

class TRTPReceiveTH final : public TSIPCallReceiver {
 public:
  // Opens nothing yet: the thread opens the socket and logs the outcome.
  static std::unique_ptr<TRTPReceiveTH> CreateItSendFile(const TSIPCallReceiverParams& p);
  // Stops the thread, cutting what it still plays out, and waits for its
  // clean-up (the page's end packets and commands included).
  ~TRTPReceiveTH() override;
  TRTPReceiveTH(const TRTPReceiveTH&) = delete;
  TRTPReceiveTH& operator=(const TRTPReceiveTH&) = delete;

  bool TakeHangup() override { return lhangup.exchange(false); }
  void MoveMedia(const TSIPCallMedia& media) override;
  void KeyPressed(int event) override;
  void CallEnded() override;
  bool Finished() const override { return lfinished.load(); }
  // Ends the call without waiting for the port.
  void Stop();

  // --- observation
  // The port the socket is bound to once open, else 0.
  int BoundPort() const { return boundPort_.load(); }
  bool PageActive() const { return pageActive_.load(); }
  int PageZoneID() const { return pageZone_.load(); }
  uint64_t PacketsForwarded() const { return forwarded_.load(); }
  // Datagrams taken off the socket, whoever sent them.
  uint64_t PacketsReceived() const { return received_.load(); }
  // The receiving thread's kernel id once it runs, else 0.
  int ThreadId() const { return tid_.load(); }

 private:
  explicit TRTPReceiveTH(const TSIPCallReceiverParams& p);
  void Execute();
  bool OpenSocket();
  void ProcessPacket(const TDatagram& d);
  void HandlePacket(const std::string& p);
  // The caller's packets, in order, until a time-out stops them.
  void Act(const std::vector<std::string>& packets);
  // The connect sound follows the caller's source wherever it is learned.
  void FollowCaller();
  // Who may reach the port now: nullopt while anyone could be the caller.
  std::optional<TUdpReceiveFilter> CallerFilter() const;
  // Puts the port's filter and the thread's class in line with CallerFilter.
  void GuardPort();
  // Plays the connect sound to the caller's media in the call's format,
  // from its start (a sound already playing ends first); nothing until the
  // caller's media is known.
  void StartConnectSound();
  void StopConnectSound();
  // Closes the media port (the connect sound ends with it); what is still
  // paged goes on from an unbound socket.
  void ReleasePort();
  bool MediaKnown() const;
  // The call is over: what the socket still holds and what the caller's
  // source still kept are acted on, a complete code included.
  void Finish();
  bool IsEventType(int pt) const;
  void TakeMove();
  bool TimedOut();
  // The packet and its header, read once by HandlePacket.
  void HandleEvent(const std::string& packet, const TRTPHeader& header);
  // One key press, whether an RTP telephone event's or an INFO's.
  void KeyEvent(int event, bool end);
  void TakeKeys();
  void EvaluateCode();
  void StartPage(int zoneid, const std::string& zonename);
  void BuildZoneDevices(int zoneid);
  void StartAnnouncement();
  // To the Polycom groups this page holds.
  void SendPolycomAlert(bool end);
  void ForwardAudio(std::string packet, const TRTPHeader& header);
  void SendTo(const std::string& host, int port, const std::string& data);
  // To those of hosts this page holds, each named by kind + " " + host.
  void SendPieces(const std::string& data, const std::vector<std::string>& hosts, const std::string& kind, int port,
                  size_t piece);
  // final: the call is over, so the Cisco commands are waited for (within a
  // budget) and joined; else they are left to finish and reaped later. The
  // zone is let go first either way: its next page waits for no phone.
  void EndPage(bool final);
  // Follows what newer pages took and gave back: a group given back starts
  // its Polycom session afresh and a phone is told to listen again; a page
  // left with no device ends and asks for the hang-up. True when the page
  // has just ended so.
  bool FollowHolds();
  // The devices the page's outputs are, as the holds name them.
  std::vector<std::string> PageDevices() const;
  // Tells the zone's Cisco phones that are this page's to listen; only
  // those among the keys given, when given.
  void StartCiscoPhones(const std::vector<std::string>* only = nullptr);
  void ReapCiscoCommands(bool wait);
  void Log(const std::string& text) const;

  // Call set-up.
  std::string lmcastaddr;
  int lport = 0;
  int llocalport = 0;
  std::string llocalhost;
  std::string lhost;  // where the caller's media comes from (and the connect sound goes)
  // Whose packets are the caller's, and when they are acted on.
  TCallerSource lsource;
  // The telephone-event payload type the offer named; 0: none named, so
  // the usual 101 (and 96) are read.
  int ltelephoneevent = 0;
  // The dynamic payload type of the caller's G.711 audio; 0: none.
  int laudiopt = 0;
  int lsipzoneid = 0;
  std::string lconnectsoundfile, lpageannouncefile;
  int lpageamplification = 0;
  TSIPCodec laudioformat = TSIPCodec::g711u;
  int lsipbarixformat = 0;

  // Control shared with the agent.
  std::atomic<bool> lstopped{false};
  std::atomic<bool> lfinished{false};
  std::atomic<bool> lhangup{false};
  // What the call kept is not to be played out any more.
  std::atomic<bool> lcut{false};
  std::mutex releaseLock_;
  std::condition_variable releaseCv_;
  bool portReleased_ = false;
  std::atomic<int> boundPort_{0};
  bool socketOpen_ = false;  // set before the thread starts
  std::atomic<bool> pageActive_{false};
  std::atomic<int> pageZone_{0};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<int> tid_{0};
  std::mutex moveLock_;  // guards the move a re-INVITE hands the thread, the keys, and what follows
  std::optional<TSIPCallMedia> pendingMove_;
  std::vector<int> pendingKeys_;
  // The socket while a filter is on it, and that filter: a move to media it
  // does not take lifts it at once, so the new media's first packets are
  // read (the thread lowers itself at its next turn).
  std::shared_ptr<TUdpSocket> lguarded;
  std::optional<TUdpReceiveFilter> lguardedfilter;
  bool lfilterlifted = false;

  // Thread-owned state.
  bool lstopprocessingaudio = false;
  // The call is ending: a zone code no longer starts a page.
  bool lending = false;
  // The call has ended and its kept audio plays out.
  bool ltail = false;
  std::string extension;
  bool extensionreceived = false;
  uint32_t ldtmftimestamp = 0;
  bool firstdtmfpacket = true;
  std::vector<TSIPZone> sipzonelist;
  std::vector<TSIPAlert> alertlist;
  bool activepage = false;
  int pagezoneid = 0;
  std::string pagezonename;
  bool lpagestarted = false;
  // Monotonic: a wall clock set back or forward moves no time-out.
  TClock::mono_point lpagestarttime{}, lcodestarttime{};
  // When the caller's last RTP packet was acted on.
  TClock::mono_point lcallerheard{};
  // When the packet acted on came (a packet held back came before it is
  // acted on), and when the '#' of the code waiting came: pages rank by it.
  TClock::mono_point larrival{}, lcodekeyed{};
  TSIPPlayerList zonedevices;
  struct TGroupSender {
    std::unique_ptr<TUdpSocket> socket;
    std::string group;
    int port = 0;
    int tag = 0;  // Polycom wire channel, 0 for plain RTP
    std::string key;  // the device, as the holds name it
  };
  std::vector<TGroupSender> lipmlist;
  // The start packets of Polycom groups given back to this page, sent on a
  // thread of their own so the page's other outputs go on meanwhile; the
  // caller's audio reaches such a group once its start is through.
  class TPolycomRestart;
  std::vector<std::unique_ptr<TPolycomRestart>> lpolycomrestarts;
  bool Restarting(const std::string& key) const;
  // Ends the restarts: those done when wait is false, every one otherwise.
  void ReapPolycomRestarts(bool all);
  std::vector<TGroupSender> lciscosenders;
  std::vector<std::unique_ptr<TCiscoCommandThread>> lciscocommands;
  bool lcontainspolycommulticast = false;
  bool lpolycomheadersent = false;
  uint32_t lpolycomtimestamp = 0;
  TBytes llastpacket;
  std::unique_ptr<TRTPSend> lrtpsendpagesound;
  bool lfirstaudiopacket = true;
  uint16_t lcseq = 0;
  uint32_t ltimestamp = 0, lsourceid = 0, lastaudiotimestamp = 0;
  uint64_t lpacketnum = 0;
  bool lfirstconversion = true;
  std::unique_ptr<TLiveMp3Encoder> lmp3;
  std::unique_ptr<TRTPSend> lconnectsender;
  bool lconnectstarted = false;
  // The filter on the port now, and whether the thread was raised for it.
  std::optional<TUdpReceiveFilter> lfilter;
  bool lraised = false;
  bool lfilterfailed = false;  // said once
  std::shared_ptr<TUdpSocket> RTPUDPClient;
  // Commands of ended pages still under way: starts (asked to stop) and
  // the stops that follow them at each phone.
  std::vector<std::unique_ptr<TCiscoCommandThread>> lciscoretiring;
  // The devices of the page under way.
  std::unique_ptr<TPageDeviceHold> lhold;
  std::vector<std::unique_ptr<TRTPSend>> lannouncesenders;
  std::unique_ptr<TThreadDB> lclthreaddb;
  // The page's output settings, read when the page starts.
  bool lpcuseRTP = true;
  int lpcRTPPort = 0, lpcUDPPort = 0, lbarixRTPPort = 0, lbarixUDPPort = 0, lbarixPCMPort = 0;
  std::thread thread_;
};

// The zone's devices a page pages, read as a page to it reads them.
TSIPPlayerList ReadSIPZoneDevices(TThreadDB& db, int zoneid);
// The devices of a zone's lists as the holds name them (TPageDeviceHold),
// and those of a zone: what a page to it, or an alarm on it, takes.
std::vector<std::string> ZoneDeviceKeys(const TSIPPlayerList& devices);
std::vector<std::string> ReadZoneDeviceKeys(TThreadDB& db, int zoneid);

// The factory the SIP user agents are given: a receiver per answered call.
std::unique_ptr<TSIPCallReceiver> CreateSIPCallReceiver(const TSIPCallReceiverParams& p);
