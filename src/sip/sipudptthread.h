// TSIPUDPThread: one SIP user agent per SIP extension, on its own UDP port,
// speaking SIP over UDP to one SIP server with hand-built messages. A local
// (receiving) extension registers and answers allowed callers; a sending
// extension registers, calls a destination and plays a sound file into the
// call.
//
// Threads: the agent owns two. The socket reader only queues datagrams, and
// only those of the addresses the agent talks to; the loop thread ticks
// every 50 ms on the injected clock and does everything else, handling the
// messages queued since the last tick, so no call state is shared between
// threads. The managers talk to the agent through the atomic status flags
// and a command queue, so a request made between two ticks is never lost.
//
// The class is written in four parts: the loop, the socket and the received
// messages' routing (sipudptthread.cpp), registration and digest answers
// (sipregistration.cpp), calls a sending extension places
// (sipplacedcall.cpp) and calls a local extension answers, with the one
// place a call receiver starts and the answers to the requests within a
// call and to those the agent does not take (sipansweredcall.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sip/sipparser.h"

class TUdpSocket;
class TRTPSend;
class TThreadDB;

// Seconds from an answered REGISTER to its refresh: half of what the
// registrar granted (the expires of our binding, else the Expires header),
// never more than half of what we asked for, at least one second. Half
// leaves a lost refresh room for its retransmissions and a second try
// before the binding runs out, even for the shortest grants.
int32_t SIPRefreshDelay(std::optional<int32_t> granted, int32_t requested);

// The RTP port of an agent's calls: from the starting port, two a thread
// (its RTP and RTCP), an answering agent's 200 above a sending one's; -1
// picks 42010 on for answering agents and any free port (0) for sending
// ones. A port that would pass 65534 (its RTCP port beyond 65535) wraps
// round into 1024-65533, its parity kept, so an offer never names a port
// the socket cannot bind.
int SIPAgentRTPPort(int starting, int threadnum, bool sending);

// The audio side of a call answered by a local extension (the call
// receiver), plugged in from above; without one an answered call carries
// no audio.
struct TSIPCallReceiverParams {
  std::string mcastaddr;  // a Cisco multicast group, or empty for a call
  int port = 0;           // the caller's media port, or the group's
  int localport = 0;
  int sipzoneid = 0;
  std::string host;       // the caller's media address, as its SDP gives it
  std::string localhost;  // the agent's own address, where the media socket binds
  std::string connectsoundfile;
  TSIPCodec audioformat = TSIPCodec::g711u;
  int telephoneevent = 0;  // the payload type the offer named for digits; 0: none
  // The payload type the caller's G.711 audio comes at, when the offer gave
  // it a dynamic one (96 to 127); 0: the static 0 or 8.
  int audiopt = 0;
  std::string pageannouncefile;
  int pageamplification = 0;
  bool outformat8000 = false;  // PCM 16-bit mono 8000 Hz, else 44100 Hz
};

// The caller's media as the latest offer or answer of the call names it.
struct TSIPCallMedia {
  std::string host;
  int port = 0;
  int telephoneevent = 0;  // the payload type named for digits; 0: none
  TSIPCodec codec = TSIPCodec::g711u;
  int audiopt = 0;  // the dynamic payload type of the audio (96 to 127); 0: the codec's static one
};

class TSIPCallReceiver {
 public:
  // Stops the receiver and waits for its thread (bounded by the receiver);
  // what it still played out of an ended call is cut.
  virtual ~TSIPCallReceiver() = default;
  // The call is over: the receiver gives its media port up before this
  // returns (the extension's next call binds it), then plays out on its
  // own what it kept of the caller, until Finished.
  virtual void CallEnded() {}
  virtual bool Finished() const { return true; }
  // The receiver asks the agent to hang up (its page or code time-out);
  // reading clears the request.
  virtual bool TakeHangup() = 0;
  // A re-INVITE, an UPDATE or the answer in an ACK named the caller's
  // media (hold, resume, another address or format).
  virtual void MoveMedia(const TSIPCallMedia& media) { (void)media; }
  // A key the caller sent in the signalling (INFO) rather than in its RTP,
  // as its event number: a whole key press, read as a telephone event is.
  virtual void KeyPressed(int event) { (void)event; }
};

using TSIPCallReceiverFactory = std::function<std::unique_ptr<TSIPCallReceiver>(const TSIPCallReceiverParams&)>;
void SetSIPCallReceiverFactory(TSIPCallReceiverFactory factory);

// Its value is the same for every agent; the client nonce of a challenge is
// random, this only seeds the field the way older peers saw it.
inline constexpr int kClientNonceOffset = 10000000;

struct TSIPAgentConfig {
  std::string host;  // SIP server
  int port = 5060;
  std::string userid;
  std::string password;
  std::string clienthost;  // own address
  int clientport = 0;
  int sipzoneid = -1;
  TCommand command = TCommand::cRegister;
  bool dialingextension = false;
  int threadnum = 0;
  bool playconnectsoundfile = false;
  std::string connectsoundfile;
  std::string psipdomain;
  std::string psipauthname;
  std::string psipdisplayname;
  int pcseq = 1;
  int notificationid = -1;
  std::string pageannouncefile;
  int pageamplification = 0;
};

// The methods an agent answers, in every request and answer that says so.
inline constexpr char kSIPAllow[] = "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, NOTIFY, UPDATE, INFO\r\n";

// How much of a SIP message a log line keeps: whole requests, unless a peer
// sends something far larger than any real one.
inline constexpr std::size_t kSIPLogCut = 2000;

class TSIPUDPThread {
 public:
  // The o= session id of every answer an extension gives.
  static constexpr int64_t kSDPSession = 2597;

  // Builds the agent and starts its threads at once.
  static std::unique_ptr<TSIPUDPThread> CreateIt(const TSIPAgentConfig& config);
  // Stops and joins both threads (and a running sender or receiver).
  ~TSIPUDPThread();
  TSIPUDPThread(const TSIPUDPThread&) = delete;
  TSIPUDPThread& operator=(const TSIPUDPThread&) = delete;

  // --- what the managers use
  void Invite(const std::string& destination);
  void SendWavFile(const std::string& soundfile, const std::string& zone, bool playincomingaudio);
  void Bye();
  // Asks the loop to end (the watchdog does the same itself).
  void Stop();
  // The manager's terminate request: stops and joins.
  void TerminateAndWait();

  std::atomic<bool> lstopped{false};
  std::atomic<bool> lrecreate{false};
  std::atomic<bool> lregistered{false};
  std::atomic<bool> lfinished{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> connectedearly{false};
  std::atomic<bool> sending{false};
  std::atomic<bool> stoptest{false};

  // --- observation (status display, tests)
  int RTPPort() const { return rtpPortSeen_.load(); }
  uint64_t Ticks() const { return ticks_.load(); }
  size_t QueuedDatagrams() const;
  // Datagrams dropped unread because their sender is none the agent talks to.
  uint64_t DroppedDatagrams() const { return strangerTotal_.load(); }
  // Datagrams read from the socket so far, queued or dropped.
  uint64_t ReadDatagrams() const { return readTotal_.load(); }
  int CSeq() const { return cseqSeen_.load(); }
  int RegistrationPeriod() const { return registertimeoutSeen_.load(); }
  int RefreshDelay() const { return refreshDelaySeen_.load(); }
  bool SenderRunning() const { return senderRunning_.load(); }
  bool ReceiverRunning() const { return receiverRunning_.load(); }
  int LocalPort() const { return lclientport; }

 private:
  struct TSlot {
    bool received = true;
    int wait = 0;
    int cnt = 0;
    int cseq = 0;
    std::string host;  // where the first send went; retransmissions follow it
    int port = 0;
    std::string callid;  // the call the request belongs to; empty: the current one
  };
  // One realm's challenge, answered in every request that follows.
  struct TChallenge {
    int32_t statuscode = 0;  // 401 (a registrar or the callee) or 407 (a proxy)
    std::string realm, nonce, qop, opaque;
  };
  // The realms one request has answered with credentials since it went out
  // without any: a challenge for one of them again refuses the password.
  // Each realm's credentials go into every request after its challenge, so
  // a proxy's and a registrar's both pass.
  struct TDigestRound {
    std::vector<TChallenge> challenges;
    bool staleAnswered = false;  // a stale nonce is answered once
  };
  struct TMessage : TSIPResponse {
    std::string ipaddress;
    int port = 0;
    TCommand cmd = TCommand::cNone;
    std::string text;
  };

  explicit TSIPUDPThread(const TSIPAgentConfig& config);
  void Execute();
  void ReadLoop();
  bool OpenSIPSocket();
  void Tick();
  void RunCommand(TCommand c);
  bool Compact() const;
  bool SentFromServer(const std::string& address) const;
  // The call a request names is the one this agent is in now.
  bool IsOurDialog(const std::string& callid) const;
  // The request names the dialog of the call in progress by its Call-ID and
  // both tags (RFC 3261 12.2.2); toTag is the tag of its To line.
  bool InLiveDialog(const TMessage& m, const std::string& toTag) const;
  // A call this agent is or was in lately: its peers' requests within it
  // (they carry our tag) get an answer, 481 once it is over, rather than
  // being dropped unread; a new call still comes only through the server.
  bool IsKnownCall(const std::string& callid) const;
  void UpdateTalksTo();

  // Received messages (ProcessSIPPacket / ProcessSIPMessage).
  void ProcessSIPPacket(const std::string& data, const std::string& address, int port);
  void ProcessSIPMessage(TMessage& m);
  void AnswerInvite(TMessage& m);
  bool AbsorbInviteRetransmission(const TMessage& m);
  void AnswerInviteWith(const TMessage& m, const std::string& text, bool taken = true);
  void AnswerReInvite(TMessage& m);
  void AnswerBye(TMessage& m);
  void AnswerUpdate(TMessage& m);
  void AnswerInfo(TMessage& m);
  void AnswerCancel(TMessage& m);
  // Any request this agent does not take: 405 with what it does take.
  void AnswerNotAllowed(TMessage& m);
  // The caller's answer to the offer a 200 carried, in the ACK.
  void TakeAnswerInAck(TMessage& m);
  // The ACK ends the transaction of an INVITE answered with a failure (a
  // refused copy, a refused re-INVITE), not the dialog's 2xx.
  bool AcksRefusal(const TMessage& m) const;
  // Our tag in the call in progress: the From tag of a placed call, the To
  // tag of an answered one.
  const std::string& DialogTag() const { return ldialingextension ? linvitefromtag : answertag_; }
  // An offer within the call moves the receiver to the media it names.
  void TakeOfferedMedia(const TMessage& m);
  std::string NotAcceptable(const TMessage& m, const std::string& tag) const;
  // A response without a body: head, the extra lines, no content.
  std::string EmptyReply(const TMessage& m, const std::string& status, const std::string& tag,
                         const std::string& extra) const;
  std::string OkWithSDP(const TMessage& m, const std::string& sdp) const;
  // The called party's offer within a placed call: the answer (488 when
  // it names nothing we can send), then what it asks of the audio (where it
  // goes, its G.711 variant, hold and resume).
  std::string SenderReofferAnswer(const TMessage& m);
  void RedirectSender(const TMessage& m);
  void EndAnsweredCall();
  // The peer of call callid ended it (its BYE or CANCEL crossed ours): our
  // own BYE or CANCEL of that call is done with; one still going to an
  // earlier call (hung up as this one came) goes on until that call's peer
  // answers it.
  void CrossedBy(const std::string& callid);
  bool IsBusy() const;
  std::string CallerOf(const TMessage& m, bool& allowed);
  void InviteResponse(TMessage& m, bool& handled);
  void StatusCodeSteps(TMessage& m);
  bool IsAllowedCaller(const std::string& caller);
  std::string AnswerSDP(const TMessage& m);
  std::string LocalReplyHead(const TMessage& m, const std::string& status, const std::string& totag) const;
  void LoadAllowedCallers();

  // Requests.
  void SendRegister(bool first);
  void SendKeepAliveWhenDue();
  void SendInvite();
  // The placed call's INVITE with the current branch and CSeq, to host:port.
  void SendInviteRequest(const std::string& host, int port);
  std::string PlacedOffer() const;
  // A refused INVITE goes on at the next address a redirect named; false
  // when there is none to try.
  bool TryNextTarget(const TMessage& m);
  // The CANCEL may go: a provisional answer came; else cancel is kept to be
  // sent when one does.
  bool MayCancel(const std::string& cancel);
  void SendHangup();
  void SendTimeoutCancel();
  void SendClosingBye();
  void SendByeForLateAnswer(const TMessage& m);
  void HangUpOnStop();
  void Unregister();
  void SendAck(const TMessage& m);
  void SendAuthenticatedInvite(const TMessage& m);
  void SendAuthenticatedRegister(const TMessage& m);
  bool MayAnswerChallenge(TDigestRound& round, const TMessage& m);
  // Not registered, no new agent, the next try a minute on; a refused
  // password is also told, once until a registration succeeds.
  void RegistrationRefused(bool passwordRefused = true);
  std::string DigestLine(const TChallenge& c, const std::string& method, const std::string& uri,
                         const std::string& body);
  // The credentials of every realm the round has been challenged in.
  std::string DigestLines(const TDigestRound& round, const std::string& method, const std::string& uri,
                          const std::string& body);

  // Where an in-dialog request goes: its Request-URI, its Route lines and
  // the next hop. Without a route set: the remote target, the outbound
  // proxy's Route line and the given host and port.
  struct THop {
    std::string requestUri, routes, host;
    int port = 0;
  };
  THop DialogHop(const std::vector<std::string>& routes, const std::string& target, const std::string& host,
                 int port) const;
  void SetRouteSet(std::vector<std::string> routes);
  static std::vector<std::string> RouteSetOfAnswer(const TMessage& m);

  // Lines shared by the templates.
  std::string Via(bool rport, bool compact) const;
  std::string ViaBranch(const std::string& b, bool rport, bool compact) const;
  std::string Route() const;
  std::string ContactLine(bool compact) const;
  std::string OwnAddress(bool withPort) const;
  std::string UA() const { return "User-Agent: TollHarbinger\r\n"; }
  void Send(const std::string& host, int port, const std::string& text);
  void Reply(const TMessage& m, const std::string& text);

  void StartSender(const TMessage& m);
  void StopSender();
  void StartReceiver(TSIPCallReceiverParams p);
  void StopReceiver();
  void EndCall();
  void ForgetPlacedCall();
  void Log(const std::string& text) const;

  // Configuration.
  std::string lhost;
  int lport;
  std::string luserid;
  std::string lpassword;
  std::string lclienthost;
  int lclientport;
  int lsipzoneid;
  int lnotificationid;
  bool lplayconnectsoundfile;
  std::string lconnectsoundfile;
  std::string lpageannouncefile;
  int lpageamplification;
  bool ldialingextension;
  int lthreadnum;
  std::string lsipdomain;
  std::string lsipauthname;
  std::string lsipdisplayname;

  // Loop-thread state.
  // The last try to open the extension's port failed (said once on
  // standard error, and again when a later try opens it).
  bool portRefused_ = false;
  int registertimeout = 0;
  bool registerresponsereceived = true;
  int registerresponsewait = -1;
  std::string rgcallid, fromtag, rinstance;
  bool unregistering_ = false;  // the REGISTERs that go now remove the binding
  std::chrono::steady_clock::time_point lastactiontime{};  // monotonic: a refresh is a duration
  bool periodFixed_ = false;
  int refreshdelay_ = 0;  // seconds from the last answered REGISTER to the refresh
  // The last datagram to the server: a NAT keeps the binding as long as
  // something passes, so a keep-alive is due only after a quiet interval.
  std::chrono::steady_clock::time_point lastServerSend_{};
  int registercseq_ = 0;  // the CSeq of the last REGISTER sent
  TDigestRound registerDigest_, inviteDigest_;
  bool refusedLogged_ = false;  // until a registration succeeds
  std::chrono::steady_clock::time_point retryNotBefore_{};  // after a refused password
  TSlot invite_, bye_, cancel_;
  // The placed call's current INVITE: its Request-URI (the destination, or
  // an address a redirect named), its branch, and whether a provisional
  // answer came to it (only then may a CANCEL go).
  std::string requestUri_, inviteBranch_;
  bool provisionalSeen_ = false;
  // The CANCEL of a call given up before anything was heard from it, sent
  // when a provisional answer to that call comes.
  struct TDeferredCancel {
    std::string callid, dest, text, host;
    int port = 0;
  } deferredCancel_;
  // Redirects of the placed call: the URIs tried (the destination first)
  // and those named but not yet tried; the dotted address the INVITE went
  // to when not the server.
  std::vector<std::string> redirectTried_;
  std::deque<std::string> redirectTargets_;
  std::string inviteAddr_;
  // The o= version of the SDP a placed call sends: its offer's, then its answers'.
  TSDPVersion placedVersion_{0};
  // The registrar's Min-Expires: no REGISTER asks less.
  int32_t minExpires_ = 0;
  bool minExpiresAsked_ = false;  // since the last grant
  // The last ACK of a failure answer, sent again when the answer is.
  struct TSentAck {
    std::string callid;
    int32_t cseq = 0;
    int32_t status = 0;
    std::string text, host;
    int port = 0;
  } lastFailureAck_;
  std::string llastinvite, llastbye, llastcancel;
  std::string branch;
  int cseq = 1;
  std::string invitedest, invcallid, cursessionid;
  bool invitesent = false;
  int invitetimer_ = -1;  // ticks since the INVITE; -1 when none waits
  bool invitelive_ = false;  // the current INVITE's transaction may still be answered
  int lcurrentinvitecseq = 0;
  // The last INVITE this extension answered.
  std::string lastInviteCallid_;
  int32_t lastInviteCseq_ = 0;
  // The latest INVITEs answered, each by its transaction (Call-ID, CSeq and
  // Via branch), and the answer, sent again when the caller repeats the
  // request. A copy that came by another branch is another request.
  struct TInviteAnswer {
    std::string callid, branch, text;
    int32_t cseq = 0;
    bool taken = false;  // taken up here, not refused as meant for another binding
  };
  std::deque<TInviteAnswer> inviteAnswers_;
  // The o= version of the call's answers.
  TSDPVersion sdpVersion_{kSDPSession};
  // Our 200 carried an offer (the INVITE had none): its ACK has the answer.
  bool awaitingAckAnswer_ = false;
  // The last INFO whose key was taken; a repeat is answered, not keyed again.
  int32_t lastInfoCseq_ = -1;
  std::string lcurrentinvitefromline, lcurrentinvitetoline, linvitefromtag, totag;
  // The To tag of the call answered last, fresh for each (RFC 3261 19.3).
  std::string answertag_;
  // The From tags of the calls placed last: a 200 that comes after its call
  // was given up is known by it.
  static constexpr std::size_t kPlacedTagsKept = 8;
  std::deque<std::string> placedTags_;
  std::string lcurcontact, lcurcontacthost;
  int lcurcontactport = 0;
  // The call's route set (the proxies that record-route, in the order an
  // in-dialog request visits them) and the dotted address of its first.
  std::vector<std::string> lrouteset;
  std::string lroutehost_;
  bool loutboundreinvite = false;
  bool lisgrandstream = false;
  std::string lremoteagent;
  std::string activecallid;
  std::string endedPlacedCallid_;  // the placed call that ended last
  int lrtpport = 0;
  TSIPCodec laudioformat = TSIPCodec::g711u;
  std::string curaudiofile, curzone;
  bool lplayincomingaudio = false;
  std::unique_ptr<TRTPSend> rtpsend;
  std::shared_ptr<TUdpSocket> rtpSocket_;
  std::string mediaHost_;  // where the sender's audio goes now
  int mediaPort_ = 0;
  std::unique_ptr<TSIPCallReceiver> rtpf;
  // Receivers of ended calls still playing out what they kept; freed once
  // finished, cut when the agent stops.
  std::vector<std::unique_ptr<TSIPCallReceiver>> retiring_;
  std::string ciscomcastaddr;
  int ciscomcastport = 0;
  bool ciscomcastactive = false;
  // The last nonces answered and how often each (its nonce count).
  std::vector<std::pair<std::string, int>> lnoncecounts;
  std::string lclientnonce;
  bool lhangupafterack = false;
  bool lcallrejectedack = false;
  int waitLogCount_ = 0;
  uint64_t droppedSinceLog_ = 0;
  bool inviteWaiting_ = false;  // an INVITE waits for the REGISTER's answer
  std::vector<std::string> allowedarray;
  std::unique_ptr<TThreadDB> lclthreaddb;

  std::string serverAddr_, proxyAddr_;  // dotted addresses requests may come from

  // Shared with the reader and the managers.
  mutable std::mutex lock_;
  std::condition_variable terminateCv_;
  std::condition_variable datagramCv_;  // a datagram was queued
  std::deque<TCommand> commands_;
  std::deque<std::pair<std::string, std::pair<std::string, int>>> datagrams_;
  std::vector<std::string> talksTo_;  // addresses whose datagrams are queued
  uint64_t strangerDrops_ = 0;
  std::atomic<uint64_t> strangerTotal_{0};
  std::atomic<uint64_t> readTotal_{0};
  std::string pendingFile_, pendingZone_;
  bool pendingIncoming_ = false;
  std::string pendingDest_;
  std::atomic<bool> terminated_{false};
  std::shared_ptr<TUdpSocket> extudp;
  std::atomic<uint64_t> ticks_{0};
  std::atomic<int> rtpPortSeen_{0};
  std::atomic<int> cseqSeen_{1};
  std::atomic<int> registertimeoutSeen_{0};
  std::atomic<int> refreshDelaySeen_{0};
  std::atomic<bool> senderRunning_{false};
  std::atomic<bool> receiverRunning_{false};
  std::thread loop_;
  std::thread reader_;
};

// Ends a manager's agent, if any: stops and joins it, then frees it.
void EndSIPAgent(std::unique_ptr<TSIPUDPThread>& agent);
