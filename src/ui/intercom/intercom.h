// The Intercom Wizard: the operator records a message on the PC's microphone
// or picks a sound file, chooses zones and plays it to them now, or speaks
// live to the chosen zones' Barix devices and PC clients. The window records,
// browses and sends INTERCOM commands; the server plays recorded messages,
// and the live broadcast runs in threads this window owns.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/widgets/checklist.h"
#include "ui/widgets/texts.h"

class TfrmMain;
class TIntercomRecorder;
class TLiveIntercomThread;
class TSoundPlayback;
struct TLivePlayerList;

inline const QString kIntercomItem = QStringLiteral("dxIntercom1");

// Gives the main window the wizard's factory (menu item and toolbar button).
void RegisterIntercomWindow(TfrmMain& main);

// Some output kind that addresses zones other than the sound card's is on:
// the wizard then asks for zones; otherwise it plays to the sound card.
bool AnyIntercomZoneKind();

// The streams of a live broadcast from a GETLIVEPLAYERLIST reply's rows
// (kind "BARIX" or "PC", address): with useRtp the Barix devices go to an
// RTP stream and the PC clients to an MP3 one; without it both go to one MP3
// stream. Streams without a destination are left out.
struct TLiveStreamPlan {
  bool rtp = false;
  std::vector<std::string> barix;
  std::vector<std::string> pcs;
};
std::vector<TLiveStreamPlan> PlanLiveStreams(const std::vector<std::pair<std::string, std::string>>& rows,
                                             bool useRtp);

class TfrmIntercom : public QWidget {
  Q_OBJECT
 public:
  enum class TSource { Live, Record, File };

  static const TTextTable& Texts();
  explicit TfrmIntercom(TfrmMain& main);
  ~TfrmIntercom() override;
  void UpdateStrings();

  void LoadZoneList();
  TSource Source() const;
  void SetSource(TSource source);

  void btnIntNextClick();
  void btnPrevClick();
  void btnFileBrowseClick();
  // The recorder's buttons.
  void btnRecordClick();
  void btnRecordStopClick();
  // The review player's buttons.
  void btnReviewPlayClick();
  void btnReviewStopClick();
  void btnSaveAudioClick();
  void btnPlayMessageClick();
  void btnStopMessageClick();

  // The recording and what has been recorded.
  QString RecordingFile() const;
  bool Recorded() const { return recorded_; }
  bool Recording() const;
  unsigned long long RecordedSamples() const;
  // Live streams running.
  int LiveStreams() const { return int(live_.size()); }
  const QStringList& SelectedZones() const { return selectedzones_; }

  QStackedWidget* PageControl1 = nullptr;
  QWidget* TabSheet1 = nullptr;
  QWidget* TabSheet2 = nullptr;
  QWidget* TabSheet3 = nullptr;
  QWidget* TabSheet5 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QGroupBox* GroupBox3 = nullptr;
  QGroupBox* GroupBox5 = nullptr;
  QRadioButton* rbLive = nullptr;
  QRadioButton* rbRecord = nullptr;
  QRadioButton* rbFile = nullptr;
  QLineEdit* teFileName = nullptr;
  QPushButton* btnFileBrowse = nullptr;
  QLabel* lblRecordHelp = nullptr;
  QPushButton* btnRecord = nullptr;
  QPushButton* btnRecordStop = nullptr;
  QLabel* lblReviewHelp = nullptr;
  QPushButton* btnReviewPlay = nullptr;
  QPushButton* btnReviewStop = nullptr;
  QLabel* lblOptional = nullptr;
  QPushButton* btnSaveAudio = nullptr;
  QLabel* lblSelectZones = nullptr;
  TCheckList* clZones = nullptr;
  QPushButton* btnPlayMessage = nullptr;
  QPushButton* btnStopMessage = nullptr;
  QPushButton* btnPrevious = nullptr;
  QPushButton* btnNext = nullptr;
  QPushButton* btnClose = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }
  void Warn(const QString& text, QPoint at);
  QPoint WindowTopLeft() const;
  // Leaving the send page for the page before it.
  void BackFromSendPage();
  void CloseReviewPlayer();
  void SetReviewButtons(bool playing);
  void StopRecording();
  // The request of a recorded message's play or stop, with the chosen zones.
  std::string ZoneRequest(const char* command, const std::vector<std::pair<std::string, std::string>>& params) const;
  void PlayLive();
  void StopLive();
  // A chosen message file as the server can play it: the file itself when it
  // lies in the sound folders, else its copy in the recordings folder (the
  // operator is asked before another file of that name is replaced); empty
  // when nothing is to be played.
  QString PlayableCopy(const QString& file);

  TfrmMain& main_;
  TUiTexts texts_;
  QStringList selectedzones_;
  int zonecnt_ = 0;
  bool recorded_ = false;
  std::unique_ptr<TIntercomRecorder> recorder_;
  std::shared_ptr<TSoundPlayback> review_;
  std::vector<std::unique_ptr<TLiveIntercomThread>> live_;
};
