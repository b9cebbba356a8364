// TStreamThreadStream: sends an MP3 file over UDP in real time, one MPEG
// audio frame per datagram (raw or as RTP), to every entry of a player list.
// The datagrams are built ahead and sent by the shared pacer's threads when
// due, so the thread wakes only when its queue runs low, not for every frame.
// With an empty list it sends nothing and serves as a play timer: it reports
// Finished when the sound would have ended (the frames of an MP3 file, the
// length of a WAV file).
#pragma once

#include <memory>
#include <string>

#include "core/playerrecords.h"
#include "playback/startgate.h"
#include "playback/streamthread.h"

class TStreamThreadStream {
 public:
  // Entry n goes to its own pport n when that is not 0, else to Port. With
  // waitforstop the thread stays after the file until it is terminated.
  // Starts at once; destruction terminates and joins it. With a ticket the
  // frames are made ready (a WAV encoded) first and the stream starts at
  // the play's gate with its other outputs.
  static std::unique_ptr<TStreamThreadStream> Create(const TPlayerList& plist, int Port, const std::string& audiofile,
                                                     bool pusertp, bool waitforstop,
                                                     std::shared_ptr<TStartTicket> start = nullptr);
  ~TStreamThreadStream();
  TStreamThreadStream(const TStreamThreadStream&) = delete;
  TStreamThreadStream& operator=(const TStreamThreadStream&) = delete;

  bool Finished() const { return State()->Finished.load(); }
  void Terminate() { State()->Terminate(); }
  const std::shared_ptr<TStreamThreadState>& State() const { return worker_.State(); }

 private:
  TStreamThreadStream() = default;
  void Execute();
  void SendFrames(TMp3Frames& frames);
  void WaitWavDuration();

  int FPort = 0;
  TPlayerList FList;
  std::string FAudioFile;
  std::unique_ptr<TUdpSocket> Udp;
  bool lusertp = false;
  bool lwaitforstop = false;
  std::shared_ptr<TStartTicket> startTicket_;
  TWorkerThread<TStreamThreadState> worker_;
};
