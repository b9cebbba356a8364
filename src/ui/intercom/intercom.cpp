/*
 * Runs a wizard window that sends a message to chosen zones, either as live audio streamed by
 * threads this window owns or as a sound file the server is asked to play. The operator picks a
 * source, records a message if need be, ticks zones and then plays or stops the message on the
 * last page. The Next and Previous handlers carry that path, and what they gather (the checked
 * radio button, the recorded flag, the zone names and their count) is what the request builder
 * reads when Play or Stop is pressed. Server traffic consists of XML requests whose replies are
 * matched against the command before use. Recording, review playback and live streams each hold
 * something that must be stopped before the window goes, so the close event and the destructor
 * both end them.
 */
#include "ui/intercom/intercom.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMdiSubWindow>
#include <QPointer>
#include <QStyle>
#include <QCoreApplication>
#include <QVBoxLayout>

#include <chrono>
#include <thread>

#include "core/globals.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/sounddevices.h"
#include "core/thlogging.h"
#include "core/xmlenvelope.h"
#include "devices/intercomfunctions.h"
#include "platform/confinedfile.h"
#include "platform/platformlog.h"
#include "platform/soundoutput.h"
#include "playback/liveintercomthread.h"
#include "ui/intercom/intercomrecorder.h"
#include "ui/main/mainwindow.h"
#include "ui/notifications/notificationsteps.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/typedfields.h"

namespace {

// The keys from Caption to btnClose are also the object names of the widgets, apart from Caption
// itself, which titles the window. UpdateStrings looks each text up by the widget's object name,
// so renaming a widget or a key on one side only breaks that lookup.
const TTextTable kTexts = {
    {"Caption", "Intercom Wizard"},
    {"GroupBox1", "Select Audio Source"},
    {"rbLive", "Stream Live Audio From Microphone"},
    {"rbRecord", "Record and Play Message"},
    {"rbFile", "Play Message From File"},
    {"btnFileBrowse", "Browse..."},
    {"GroupBox2", "Record Audio"},
    {"lblRecordHelp", "Click the record button below to begin recording and the stop button to stop."},
    {"btnRecord", "Record"},
    {"btnRecordStop", "Stop"},
    {"lblReviewHelp", "Click the play button below to review the recording:"},
    {"btnReviewPlay", "Play"},
    {"btnReviewStop", "Stop"},
    {"lblOptional", "Optional:"},
    {"btnSaveAudio", "Save Recorded Audio To File..."},
    {"GroupBox3", "Select Zones"},
    {"lblSelectZones", "Select Zones To Send Message To:"},
    {"GroupBox5", "Send Message"},
    {"btnPlayMessage", "Play Message"},
    {"btnStopMessage", "Stop Message"},
    {"btnPrevious", "<< Previous"},
    {"btnNext", "Next >>"},
    {"btnClose", "Close"},
    {"strcnwfilenamepage", "Please enter a file name before advancing to the next page"},
    {"strcnwrecordmessagepage", "Please record a message before advancing to the next page"},
    {"strcnwselectatleastonezone", "Please select at least one zone"},
    {"strcnintercomstartingrecording", "Intercom - starting audio recording"},
    {"strcnintercomstoppingrecording", "Intercom - stopping audio recording"},
    {"strcnwrecordedsoundfilemissing", "Recorded sound file is missing. Try recording again"},
    {"strcnwnotificationinprogress", "Notification in progress. Can't launch intercom until notification is stopped"},
    {"strcnwreplacerecording", "A different file named \"%1\" is already in the recordings folder. Replace it?"},
    {"strcnwcopyrecording", "Unable to copy the message file into the recordings folder:"},
};

// Waits for a live stream's thread: 40 naps of 20 ms at most, then the
// thread is joined as it is freed.
constexpr int kLiveStopNaps = 40;
constexpr auto kLiveStopNap = std::chrono::milliseconds(20);

// The most rows of a live player list this window takes.
constexpr std::size_t kMaxLiveRows = 1000;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Whether two files hold the same bytes.
bool SameContents(const QString& a, const QString& b) {
  // A file that can't be opened counts as different, so PlayableCopy asks the operator before
  // replacing it. The sizes are compared first, which is why the loop needs to watch the end of
  // only one file. Two files of 150 KB are compared in three reads: 64, 64 and 22 KB.
  QFile fa(a), fb(b);
  if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size()) return false;
  constexpr qint64 kChunk = 64 * 1024;
  while (!fa.atEnd()) {
    if (fa.read(kChunk) != fb.read(kChunk)) return false;
  }
  return true;
}

}  // namespace

// The factory hands back a bare pointer to a window that deletes itself when closed, see
// WA_DeleteOnClose in the constructor.
void RegisterIntercomWindow(TfrmMain& main) {
  main.SetWindowFactory(kIntercomItem, [](TfrmMain& m) { return new TfrmIntercom(m); });
}

// False means there is no zone to choose: the wizard then skips the zones page and sends to the
// sound card as its one zone. The settings are read afresh at each call, so a change made while
// the window is open alters the path of the next click and the zones of the next request.
bool AnyIntercomZoneKind() {
  const TServerSettings::Values s = gSettings.Snapshot();
  return s.EnableNetworkAudio || s.EnablePCClients || s.EnableBarix || s.EnableSIPDest || s.EnableMultiCast ||
         s.EnableMultipleSoundCards || gDigitalAcousticsEnabled || s.EnableCisco || s.EnableANETD || s.EnableSTech;
}

// Groups the players into at most two streams, one RTP and one MP3. PC clients go to the MP3
// stream whatever useRtp says; Barix devices follow the flag. With one BARIX row and one PC row,
// useRtp true gives two plans with one player each, and false gives a single MP3 plan with both.
// Rows of another kind are passed over, and a stream without players yields no plan.
std::vector<TLiveStreamPlan> PlanLiveStreams(const std::vector<std::pair<std::string, std::string>>& rows,
                                             bool useRtp) {
  TLiveStreamPlan rtp{true, {}, {}};
  TLiveStreamPlan mp3{false, {}, {}};
  for (const auto& [kind, address] : rows) {
    if (kind == "BARIX")
      (useRtp ? rtp : mp3).barix.push_back(address);
    else if (kind == "PC")
      mp3.pcs.push_back(address);
  }
  std::vector<TLiveStreamPlan> plans;
  if (!rtp.barix.empty()) plans.push_back(std::move(rtp));
  if (!mp3.barix.empty() || !mp3.pcs.empty()) plans.push_back(std::move(mp3));
  return plans;
}

const TTextTable& TfrmIntercom::Texts() { return kTexts; }

// Builds the four pages first and connects them after, then fills in texts and zones. The order
// matters towards the end: the texts need widgets that exist and bear their names, and the zone
// list needs clZones.
TfrmIntercom::TfrmIntercom(TfrmMain& main)
    : main_(main), texts_("frmIntercom", kTexts), recorder_(std::make_unique<TIntercomRecorder>()) {
  setObjectName(QStringLiteral("frmIntercom"));
  // Closing the window destroys it, so whoever holds a pointer to it across a close needs a
  // guarded one, as the review callback does with QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  // Returns a plain QWidget pointer, so only the page widgets can be assigned from it directly;
  // the buttons, labels and edits are created first and named in a statement of their own.
  auto named = [](QWidget* w, const char* name) {
    w->setObjectName(QLatin1String(name));
    return w;
  };

  auto* outer = new QVBoxLayout(this);
  PageControl1 = new QStackedWidget(this);
  outer->addWidget(PageControl1, 1);

  // The source page.
  TabSheet1 = named(new QWidget(PageControl1), "TabSheet1");
  GroupBox1 = new QGroupBox(TabSheet1);
  named(GroupBox1, "GroupBox1");
  (new QVBoxLayout(TabSheet1))->addWidget(GroupBox1);
  auto* sourceRows = new QVBoxLayout(GroupBox1);
  rbLive = new QRadioButton(GroupBox1);
  rbRecord = new QRadioButton(GroupBox1);
  rbFile = new QRadioButton(GroupBox1);
  named(rbLive, "rbLive");
  named(rbRecord, "rbRecord");
  named(rbFile, "rbFile");
  teFileName = new QLineEdit(GroupBox1);
  named(teFileName, "teFileName");
  btnFileBrowse = new QPushButton(GroupBox1);
  named(btnFileBrowse, "btnFileBrowse");
  sourceRows->addWidget(rbLive);
  sourceRows->addWidget(rbRecord);
  sourceRows->addWidget(rbFile);
  auto* fileRow = new QHBoxLayout;
  fileRow->addSpacing(20);
  fileRow->addWidget(teFileName, 1);
  fileRow->addWidget(btnFileBrowse);
  sourceRows->addLayout(fileRow);
  sourceRows->addStretch(1);
  PageControl1->addWidget(TabSheet1);

  // The record page.
  TabSheet2 = named(new QWidget(PageControl1), "TabSheet2");
  GroupBox2 = new QGroupBox(TabSheet2);
  named(GroupBox2, "GroupBox2");
  (new QVBoxLayout(TabSheet2))->addWidget(GroupBox2);
  auto* recordRows = new QVBoxLayout(GroupBox2);
  lblRecordHelp = new QLabel(GroupBox2);
  named(lblRecordHelp, "lblRecordHelp");
  lblRecordHelp->setWordWrap(true);
  btnRecord = new QPushButton(GroupBox2);
  btnRecordStop = new QPushButton(GroupBox2);
  named(btnRecord, "btnRecord");
  named(btnRecordStop, "btnRecordStop");
  lblReviewHelp = new QLabel(GroupBox2);
  named(lblReviewHelp, "lblReviewHelp");
  lblReviewHelp->setWordWrap(true);
  btnReviewPlay = new QPushButton(GroupBox2);
  btnReviewStop = new QPushButton(GroupBox2);
  named(btnReviewPlay, "btnReviewPlay");
  named(btnReviewStop, "btnReviewStop");
  lblOptional = new QLabel(GroupBox2);
  named(lblOptional, "lblOptional");
  btnSaveAudio = new QPushButton(GroupBox2);
  named(btnSaveAudio, "btnSaveAudio");
  btnRecord->setIcon(style()->standardIcon(QStyle::SP_DialogYesButton));
  btnRecordStop->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
  btnReviewPlay->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  btnReviewStop->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
  // The stretch at the end takes up the spare width, which keeps the buttons at the left at their
  // natural size.
  auto buttonRow = [](std::initializer_list<QWidget*> widgets) {
    auto* row = new QHBoxLayout;
    for (QWidget* w : widgets) row->addWidget(w);
    row->addStretch(1);
    return row;
  };
  recordRows->addWidget(lblRecordHelp);
  recordRows->addLayout(buttonRow({btnRecord, btnRecordStop}));
  recordRows->addSpacing(8);
  recordRows->addWidget(lblReviewHelp);
  recordRows->addLayout(buttonRow({btnReviewPlay, btnReviewStop}));
  recordRows->addSpacing(8);
  recordRows->addLayout(buttonRow({lblOptional, btnSaveAudio}));
  recordRows->addStretch(1);
  PageControl1->addWidget(TabSheet2);

  // The zones page.
  TabSheet3 = named(new QWidget(PageControl1), "TabSheet3");
  GroupBox3 = new QGroupBox(TabSheet3);
  named(GroupBox3, "GroupBox3");
  (new QVBoxLayout(TabSheet3))->addWidget(GroupBox3);
  auto* zoneRows = new QVBoxLayout(GroupBox3);
  lblSelectZones = new QLabel(GroupBox3);
  named(lblSelectZones, "lblSelectZones");
  clZones = new TCheckList(GroupBox3);
  named(clZones, "clZones");
  lblSelectZones->setBuddy(clZones);
  zoneRows->addWidget(lblSelectZones);
  zoneRows->addWidget(clZones, 1);
  PageControl1->addWidget(TabSheet3);

  // The send page.
  TabSheet5 = named(new QWidget(PageControl1), "TabSheet5");
  GroupBox5 = new QGroupBox(TabSheet5);
  named(GroupBox5, "GroupBox5");
  (new QVBoxLayout(TabSheet5))->addWidget(GroupBox5);
  auto* sendRows = new QVBoxLayout(GroupBox5);
  btnPlayMessage = new QPushButton(GroupBox5);
  btnStopMessage = new QPushButton(GroupBox5);
  named(btnPlayMessage, "btnPlayMessage");
  named(btnStopMessage, "btnStopMessage");
  btnPlayMessage->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  btnStopMessage->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
  sendRows->addStretch(1);
  sendRows->addLayout(buttonRow({btnPlayMessage, btnStopMessage}));
  sendRows->addStretch(1);
  PageControl1->addWidget(TabSheet5);

  // The wizard's buttons.
  btnPrevious = new QPushButton(this);
  btnNext = new QPushButton(this);
  btnClose = new QPushButton(this);
  named(btnPrevious, "btnPrevious");
  named(btnNext, "btnNext");
  named(btnClose, "btnClose");
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  bottom->addWidget(btnPrevious);
  bottom->addWidget(btnNext);
  bottom->addSpacing(12);
  bottom->addWidget(btnClose);
  outer->addLayout(bottom);

  connect(btnNext, &QPushButton::clicked, this, &TfrmIntercom::btnIntNextClick);
  connect(btnPrevious, &QPushButton::clicked, this, &TfrmIntercom::btnPrevClick);
  // Inside the main window this widget sits in an MDI frame. Closing the frame closes the widget
  // with it, so closeEvent still runs; closing just the widget would not address the frame.
  connect(btnClose, &QPushButton::clicked, this, [this] {
    if (auto* sub = qobject_cast<QMdiSubWindow*>(parentWidget()))
      sub->close();
    else
      close();
  });
  // A change of source toggles two buttons, so this runs twice for one click. It reads the state
  // of rbFile instead of the signal's argument, and so ends up right in either order.
  for (QRadioButton* rb : {rbLive, rbRecord, rbFile})
    connect(rb, &QRadioButton::toggled, this, [this] {
      teFileName->setEnabled(rbFile->isChecked());
      btnFileBrowse->setEnabled(rbFile->isChecked());
    });
  connect(btnFileBrowse, &QPushButton::clicked, this, &TfrmIntercom::btnFileBrowseClick);
  connect(btnRecord, &QPushButton::clicked, this, &TfrmIntercom::btnRecordClick);
  connect(btnRecordStop, &QPushButton::clicked, this, &TfrmIntercom::btnRecordStopClick);
  connect(btnReviewPlay, &QPushButton::clicked, this, &TfrmIntercom::btnReviewPlayClick);
  connect(btnReviewStop, &QPushButton::clicked, this, &TfrmIntercom::btnReviewStopClick);
  connect(btnSaveAudio, &QPushButton::clicked, this, &TfrmIntercom::btnSaveAudioClick);
  connect(btnPlayMessage, &QPushButton::clicked, this, &TfrmIntercom::btnPlayMessageClick);
  connect(btnStopMessage, &QPushButton::clicked, this, &TfrmIntercom::btnStopMessageClick);
  // A notification that starts silences the intercom.
  connect(&main_, &TfrmMain::intercomStopRequested, this, &TfrmIntercom::btnStopMessageClick);

  // Must come after all widgets are made and named, as it touches each of them by pointer and
  // looks its text up by name.
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmIntercom::UpdateStrings);

  // The page is settled before the focus handler below is connected, so opening the window moves
  // no focus.
  PageControl1->setCurrentWidget(TabSheet1);
  // The operator's next step is on the new page: a keyboard or screen
  // reader user would otherwise stay on Next (disabled on the last page)
  // and hear nothing of the page that came.
  connect(PageControl1, &QStackedWidget::currentChanged, this, [this] {
    QWidget* focus = QApplication::focusWidget();
    // Focus moves only if it is already inside this window. A page change made while the operator
    // works elsewhere must not pull the keyboard away.
    if (!focus || !isAncestorOf(focus)) return;
    if (QWidget* first = FirstControl(*PageControl1->currentWidget())) first->setFocus(Qt::TabFocusReason);
  });
  // Nothing is recorded yet, so there is nothing to stop, review or save, and the first page has
  // no page before it.
  btnPrevious->setEnabled(false);
  btnRecordStop->setEnabled(false);
  btnReviewPlay->setEnabled(false);
  btnReviewStop->setEnabled(false);
  btnSaveAudio->setEnabled(false);
  // Asks the server while the window is still being built, so a warning about the zones can appear
  // before the window itself is shown.
  LoadZoneList();
  rbRecord->setChecked(true);
  teFileName->setEnabled(false);
  btnFileBrowse->setEnabled(false);
  // A live broadcast reaches Barix devices and PC clients only.
  const TServerSettings::Values s = gSettings.Snapshot();
  // The settings are read once here, so the live choice keeps this state even if they change while
  // the window is open.
  rbLive->setEnabled(s.EnableBarix || s.EnablePCClients);
  resize(480, 340);
}

// Covers a window that is deleted without a close event. After a normal close these calls find
// nothing left running. Unlike closeEvent, this sends the server no stop request.
TfrmIntercom::~TfrmIntercom() {
  StopLive();
  StopRecording();
  if (review_) review_->Stop();
}

// Runs once from the constructor and again at each language change. Only texts are set, so the
// page, the ticked zones and the button states survive a switch of language.
void TfrmIntercom::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  for (QGroupBox* g : {GroupBox1, GroupBox2, GroupBox3, GroupBox5}) g->setTitle(Text(g->objectName().toStdString()));
  for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{
           rbLive, rbRecord, rbFile, btnFileBrowse, btnRecord, btnRecordStop, btnReviewPlay, btnReviewStop,
           btnSaveAudio, btnPlayMessage, btnStopMessage, btnPrevious, btnNext, btnClose})
    b->setText(Text(b->objectName().toStdString()));
  for (QLabel* l : {lblRecordHelp, lblReviewHelp, lblOptional, lblSelectZones})
    l->setText(Text(l->objectName().toStdString()));
  // The file is the file choice's; Qt names a list only by its own name.
  NameAfter(*teFileName, *rbFile);
  NameAfter(*clZones, *lblSelectZones);
}

void TfrmIntercom::Warn(const QString& text, QPoint at) { main_.Services().boxes->Warning(this, text, at); }

// A widget's position is relative to its parent, so inside an MDI area the frame's position has to
// be mapped to the screen through the frame's own parent. A window without a parent already has a
// screen position.
QPoint TfrmIntercom::WindowTopLeft() const {
  const QWidget* frame = qobject_cast<const QMdiSubWindow*>(parentWidget()) ? parentWidget() : this;
  return frame->parentWidget() ? frame->parentWidget()->mapToGlobal(frame->pos()) : frame->pos();
}

// A reply that doesn't match the request leaves the list as it was. A matching one clears it
// before the count is tested, so after the warning the list is empty and Next can't leave the
// zones page.
void TfrmIntercom::LoadZoneList() {
  const std::string reply = main_.Services().sender->Send(BuildRequest("INTERCOM", "LISTINTERCOMZONES", std::nullopt));
  const TReplyReader reader(reply, "INTERCOM", "LISTINTERCOMZONES");
  if (!reader.Matches()) return;
  clZones->clear();
  if (!reader.Count()) {
    // Placed at the main window's corner because the constructor calls this, when the present
    // window has no place on the screen yet.
    Warn(Text("strcnwzonecount"), main_.frameGeometry().topLeft());
    return;
  }
  for (const TXmlElementView& zone : reader.Items()) {
    clZones->AddItem(Q(zone.Attr(1)));
  }
}

// The radio buttons are the only store of the chosen source. Record is the answer when neither of
// the other two is checked, which matches the choice the constructor makes.
TfrmIntercom::TSource TfrmIntercom::Source() const {
  if (rbLive->isChecked()) return TSource::Live;
  if (rbFile->isChecked()) return TSource::File;
  return TSource::Record;
}

void TfrmIntercom::SetSource(TSource source) {
  (source == TSource::Live ? rbLive : source == TSource::File ? rbFile : rbRecord)->setChecked(true);
}

// Record goes from source to record page, then zones, then send; live and file skip the record
// page. Without any zone kind the zones page is skipped too, and the sound card is put down as the
// one zone. A warning returns before the page changes, so the operator stays where the missing
// input is. Next is disabled on the send page, and BackFromSendPage enables it again.
void TfrmIntercom::btnIntNextClick() {
  QWidget* page = PageControl1->currentWidget();
  if (page == TabSheet1) {
    if (Source() == TSource::Record) {
      PageControl1->setCurrentWidget(TabSheet2);
    } else {
      // Only an empty name is refused here. Whether the file exists is tested when Play is
      // pressed, since it can come or go in between.
      if (Source() == TSource::File && teFileName->text().isEmpty()) {
        Warn(Text("strcnwfilenamepage"), mapToGlobal(QPoint(0, 0)));
        return;
      }
      if (AnyIntercomZoneKind()) {
        PageControl1->setCurrentWidget(TabSheet3);
      } else {
        selectedzones_ = {Text("strcnsoundcard")};
        zonecnt_ = 1;
        PageControl1->setCurrentWidget(TabSheet5);
        btnNext->setEnabled(false);
      }
    }
    btnPrevious->setEnabled(true);
  } else if (page == TabSheet2) {
    // Leaving the page ends a recording still running.
    if (recorder_->Recording()) btnRecordStopClick();
    // A recording stopped just above has set the flag by now, so Next pressed in the middle of a
    // recording moves on with what was recorded so far.
    if (!recorded_) {
      Warn(Text("strcnwrecordmessagepage"), mapToGlobal(QPoint(0, 0)));
      return;
    }
    if (AnyIntercomZoneKind()) {
      PageControl1->setCurrentWidget(TabSheet3);
    } else {
      selectedzones_ = {Text("strcnsoundcard")};
      zonecnt_ = 1;
      PageControl1->setCurrentWidget(TabSheet5);
      btnNext->setEnabled(false);
    }
  } else if (page == TabSheet3) {
    // A review started on the record page may still be playing, and it is silenced before the
    // message can be sent. This happens even if the check below then refuses to go on.
    CloseReviewPlayer();
    QStringList checked;
    // Takes the ticked zones in list order and stops at 256; with 300 ticked, the first 256 are
    // used.
    for (int i = 0; i < clZones->count() && checked.size() < 256; ++i)
      if (clZones->item(i)->checkState() == Qt::Checked) checked << clZones->item(i)->text();
    if (checked.isEmpty()) {
      Warn(Text("strcnwselectatleastonezone"), mapToGlobal(QPoint(0, 0)));
      return;
    }
    selectedzones_ = checked;
    zonecnt_ = int(checked.size());
    PageControl1->setCurrentWidget(TabSheet5);
    btnNext->setEnabled(false);
  }
}

// Walks the path of Next backwards. From the zones page it returns to the record page only if
// Record is the source, because live and file never went through it. Leaving the record page ends
// a running recording, which stays available as the recorded message.
void TfrmIntercom::btnPrevClick() {
  QWidget* page = PageControl1->currentWidget();
  auto toSource = [this] {
    PageControl1->setCurrentWidget(TabSheet1);
    btnPrevious->setEnabled(false);
  };
  if (page == TabSheet2) {
    if (recorder_->Recording()) btnRecordStopClick();
    toSource();
  } else if (page == TabSheet3) {
    if (Source() == TSource::Record)
      PageControl1->setCurrentWidget(TabSheet2);
    else
      toSource();
  } else if (page == TabSheet5) {
    BackFromSendPage();
  }
}

// The message is stopped before the page changes, because the stop request names the zones in
// selectedzones_, and those must still be the ones the message was sent to.
void TfrmIntercom::BackFromSendPage() {
  btnStopMessageClick();
  if (AnyIntercomZoneKind()) {
    PageControl1->setCurrentWidget(TabSheet3);
  } else if (Source() == TSource::Record) {
    PageControl1->setCurrentWidget(TabSheet2);
  } else {
    PageControl1->setCurrentWidget(TabSheet1);
    btnPrevious->setEnabled(false);
  }
  btnNext->setEnabled(true);
}

// A cancelled dialog returns an empty name and leaves the edit as it was.
void TfrmIntercom::btnFileBrowseClick() {
  const QString file =
      main_.Services().files->OpenFile(this, QString(), Q(gAppDir() + "sounds"),
                                        BothCaseFilter(FileDialogFilter(Text("strcnwav"))));
  if (file.isEmpty()) return;
  teFileName->setText(file);
  rbFile->setChecked(true);
}

// --- recording and review

QString TfrmIntercom::RecordingFile() const { return Q(IntercomRecordingsFolder() + "temp.wav"); }

bool TfrmIntercom::Recording() const { return recorder_->Recording(); }

unsigned long long TfrmIntercom::RecordedSamples() const { return recorder_->Samples(); }

// The review player is closed first because it plays the very file that is removed here and
// recorded anew. Removing the file drops the old message at once, so recorded_ is cleared before
// the new recording is tried, not after it succeeds.
void TfrmIntercom::btnRecordClick() {
  CloseReviewPlayer();
  btnReviewPlay->setEnabled(false);
  btnReviewStop->setEnabled(false);
  WriteLog(Text("strcnintercomstartingrecording").toStdString());
  QDir().mkpath(Q(IntercomRecordingsFolder()));
  QFile::remove(RecordingFile());
  // The old message is gone with its file.
  recorded_ = false;
  btnSaveAudio->setEnabled(false);
  std::string error;
  if (!recorder_->Start(RecordingFile().toStdString(), error)) {
    WriteLog("Intercom - unable to record: " + error);
    // Undoes a failed start: the recorder is stopped before its file is removed, and the buttons
    // go back to idle. recorded_ remains false, so Next still refuses to leave the record page.
    recorder_->Stop();
    QFile::remove(RecordingFile());
    btnRecord->setEnabled(true);
    btnRecordStop->setEnabled(false);
    Warn(Q(error), mapToGlobal(QPoint(0, 0)));
    return;
  }
  btnRecord->setEnabled(false);
  btnRecordStop->setEnabled(true);
}

// Does nothing unless a recording is running. Setting recorded_ is what lets Next leave the record
// page, and Save and Play become available with it.
void TfrmIntercom::btnRecordStopClick() {
  if (!recorder_->Recording()) return;
  WriteLog(Text("strcnintercomstoppingrecording").toStdString());
  StopRecording();
  btnRecord->setEnabled(true);
  btnRecordStop->setEnabled(false);
  SetReviewButtons(false);
  recorded_ = true;
  btnSaveAudio->setEnabled(true);
}

// The destructor calls this whether or not a recording is running, so the recorder's Stop is also
// called when idle.
void TfrmIntercom::StopRecording() {
  if (!recorder_->Stop()) WriteLog("Intercom - unable to complete the recording " + RecordingFile().toStdString());
}

void TfrmIntercom::SetReviewButtons(bool playing) {
  btnReviewPlay->setEnabled(!playing);
  btnReviewStop->setEnabled(playing);
}

void TfrmIntercom::CloseReviewPlayer() {
  if (!review_) return;
  // Moving the pointer out empties review_ before the playback is stopped, so an end-of-play call
  // that arrives later finds no current player. The local pointer keeps the playback alive until
  // Stop has returned.
  std::shared_ptr<TSoundPlayback> play = std::move(review_);
  play->Stop();
}

void TfrmIntercom::btnReviewPlayClick() {
  const QString file = RecordingFile();
  if (!QFileInfo::exists(file)) {
    Warn(Text("strcnwrecordedsoundfilemissing"), WindowTopLeft());
    return;
  }
  // Ends an earlier review before the buttons are set, so that two plays of the same file never
  // overlap.
  CloseReviewPlayer();
  SetReviewButtons(true);
  // The end of the play comes on the play's thread; the window learns of it
  // by a queued call, which is dropped if the window has gone.
  QPointer<TfrmIntercom> self(this);
  review_ = GetSoundOutput()->Play(gSettings.SoundDevice(), file.toStdString(), 100, [self](const std::string&) {
    // The call needs a living object as its target. If the window has gone, the application object
    // takes its place and the inner check of self makes the call do nothing.
    QMetaObject::invokeMethod(
        self.data() ? static_cast<QObject*>(self.data()) : QCoreApplication::instance(),
        [self] {
          // The end of an earlier play may be delivered after a new one has begun, for example
          // after Stop and a quick Play. The new player is then still playing and the buttons are
          // left alone.
          if (self && (!self->review_ || !self->review_->IsPlaying())) self->SetReviewButtons(false);
        },
        Qt::QueuedConnection);
  });
}

void TfrmIntercom::btnReviewStopClick() {
  CloseReviewPlayer();
  SetReviewButtons(false);
}

void TfrmIntercom::btnSaveAudioClick() {
  // What is recorded is a WAV file, and that is what the operator keeps.
  const QString target = main_.Services().files->SaveFile(this, QString(), Q(gAppDir() + "sounds"),
                                                           BothCaseFilter(FileDialogFilter(Text("strcnwav"))));
  if (target.isEmpty()) return;
  // Saving onto the recording itself must stop here, because the next step removes the target and
  // would delete the only copy of the message.
  if (QFileInfo(target).absoluteFilePath() == QFileInfo(RecordingFile()).absoluteFilePath()) return;
  // QFile::copy refuses to overwrite an existing file, so the old target has to go first.
  QFile::remove(target);
  if (!QFile::copy(RecordingFile(), target))
    WriteLog("Intercom - unable to save the recording to " + target.toStdString());
}

// --- the message

std::string TfrmIntercom::ZoneRequest(const char* command,
                                      const std::vector<std::pair<std::string, std::string>>& params) const {
  // Builds the request shared by play, stop and the live player list: a PARAMETERS element with
  // the given attributes and ZONECOUNT, followed by one ZONE element for each name. The count is
  // taken from the list actually written, so the two agree; zones Lobby and Yard give ZONECOUNT 2
  // and two ZONE elements. Without any zone kind the stored selection is ignored and the sound
  // card is the one zone.
  QStringList zones;
  if (AnyIntercomZoneKind())
    zones = selectedzones_.mid(0, zonecnt_);
  else
    zones = {Text("strcnsoundcard")};
  pugi::xml_document doc = CreateAppClientXml("INTERCOM", command);
  pugi::xml_node root = doc.document_element();
  pugi::xml_node p = root.append_child("PARAMETERS");
  for (const auto& [name, value] : params) p.append_attribute(name.c_str()) = value.c_str();
  p.append_attribute("ZONECOUNT") = std::to_string(zones.size()).c_str();
  for (const QString& zone : zones) root.append_child("ZONE").append_attribute("NAME") = zone.toStdString().c_str();
  return ExtractAppClient(XmlToText(doc));
}

// Live audio is streamed from this program, so it takes its own way through PlayLive. For the
// other two sources only a file path goes to the server, not the sound itself, and so the file
// must lie where the server can play it.
void TfrmIntercom::btnPlayMessageClick() {
  if (Source() == TSource::Live) {
    PlayLive();
    return;
  }
  if (!AnyIntercomZoneKind()) zonecnt_ = 1;
  QString file = Source() == TSource::Record ? RecordingFile() : TrimBlanks(teFileName->text());
  if (!QFileInfo::exists(file)) {
    Warn(Text("strcnwinvalidsoundfile") + QLatin1Char(' ') + file,
         main_.frameGeometry().topLeft() + (parentWidget() ? parentWidget()->pos() : pos()));
    return;
  }
  if (Source() == TSource::File) {
    // The path may change here to that of a copy in the recordings folder. An empty result means
    // that the operator declined or the copy failed, and nothing is sent.
    file = PlayableCopy(file);
    if (file.isEmpty()) return;
  }
  const std::string reply =
      main_.Services().sender->Send(ZoneRequest("PLAYRECORDEDAUDIO", {{"AUDIOFILE", file.toStdString()}}));
  const TReplyReader reader(reply, "INTERCOM", "PLAYRECORDEDAUDIO");
  if (!reader.Matches()) return;
  const TXmlMessage doc(reply);
  // This code is tested before the general error, so a running notification gets its own text
  // instead of the server's.
  if (doc.Child(2).Attr(0) == "-100")
    Warn(Text("strcnwnotificationinprogress"), btnPlayMessage->mapToGlobal(QPoint(0, 0)));
  else if (reader.IsError())
    // A refused message never plays: the operator must not take it as sent.
    Warn(Q(reader.ErrorText()), btnPlayMessage->mapToGlobal(QPoint(0, 0)));
}

// Returns a path the server will play, or an empty string if there is none. A file in the sounds
// folder is used as it is. Otherwise it goes by its bare name into the recordings folder: if no
// file of that name is there, it is copied; if an identical one is there, that one is used without
// a question; if a different one is there, the operator decides. Declining leaves both the file
// and the edit unchanged.
QString TfrmIntercom::PlayableCopy(const QString& file) {
  // The server plays only what lies in its sound folders.
  if (IsInsideFolders(file.toStdString(), {SoundsFolder()})) return file;
  const QString folder = Q(IntercomRecordingsFolder());
  const QString target = folder + QFileInfo(file).fileName();
  const QPoint at = btnPlayMessage->mapToGlobal(QPoint(0, 0));
  if (QFileInfo::exists(target) && !SameContents(file, target)) {
    if (!main_.Services().boxes->AskYesNo(this, Text("strcnwreplacerecording").arg(QFileInfo(file).fileName()), at))
      return {};
    QFile::remove(target);
  }
  // True also after the removal above, so a replacement and a first copy share this step.
  if (!QFileInfo::exists(target)) {
    QDir().mkpath(folder);
    if (!QFile::copy(file, target)) {
      WriteLog("Intercom - unable to copy " + CutForLog(file.toStdString()) + " to " + target.toStdString());
      Warn(Text("strcnwcopyrecording") + QLatin1Char(' ') + target, at);
      return {};
    }
    WriteLog("Intercom - copied " + CutForLog(file.toStdString()) + " to " + target.toStdString());
  }
  // The edit names what is played from now on, so the next play asks nothing.
  teFileName->setText(target);
  return target;
}

void TfrmIntercom::btnStopMessageClick() {
  // Must be noted before StopLive, which empties the list.
  const bool live = !live_.empty();
  StopLive();
  // Live streams are ended here by stopping their threads, so the server needs no request. For the
  // other sources the stop request is sent even if nothing was played, since the window keeps no
  // record of that. This also holds when the call comes from Previous, from closing the window or
  // from a notification that starts.
  if (live || Source() == TSource::Live) return;
  SendShowingRefusal(*main_.Services().sender, *main_.Services().boxes, this, ZoneRequest("STOPRECORDEDAUDIO", {}),
                     btnStopMessage->mapToGlobal(QPoint(0, 0)));
}

void TfrmIntercom::PlayLive() {
  // Pressing Play again restarts the broadcast; without this the old streams would run on beside
  // the new ones.
  StopLive();
  const std::string reply = main_.Services().sender->Send(ZoneRequest("GETLIVEPLAYERLIST", {}));
  const TReplyReader reader(reply, "INTERCOM", "GETLIVEPLAYERLIST");
  if (!reader.Matches()) return;
  if (reader.IsError()) {
    Warn(Q(reader.ErrorText()), btnPlayMessage->mapToGlobal(QPoint(0, 0)));
    return;
  }
  const TXmlMessage doc(reply);
  // The mere presence of the attribute means that a notification is running; its value is not
  // looked at.
  if (doc.Child(2).HasAttr("ACTIVEALARM")) {
    Warn(Text("strcnwnotificationinprogress"), btnPlayMessage->mapToGlobal(QPoint(0, 0)));
    return;
  }
  std::vector<std::pair<std::string, std::string>> rows;
  const std::vector<TXmlElementView> children = doc.Root().Children();
  // The player rows begin at the root's fourth child, so a reply with three children or fewer
  // gives none. The element's name is the kind of player and its first attribute the address, the
  // pair that PlanLiveStreams expects.
  for (std::size_t i = 3; i < children.size() && rows.size() < kMaxLiveRows; ++i)
    rows.emplace_back(children[i].Name(), children[i].Attr(0));
  const std::vector<TLiveStreamPlan> plans = PlanLiveStreams(rows, gSettings.BarixLiveUseRDP());
  if (plans.empty()) WriteLog("Intercom - no live players in the chosen zones");
  for (const TLiveStreamPlan& plan : plans) {
    TLivePlayerList players;
    for (const std::string& ip : plan.barix) players.AddBarix(ip);
    for (const std::string& ip : plan.pcs) players.AddPlayer(ip);
    std::string line = "Intercom - starting live ";
    line += plan.rtp ? "RTP" : "MP3";
    line += " broadcast to " + std::to_string(plan.barix.size() + plan.pcs.size()) + " players";
    WriteLog(line);
    // The window keeps each stream in live_, where StopLive finds it. A non-empty list is also how
    // btnStopMessageClick knows that a broadcast is on.
    live_.push_back(TLiveIntercomThread::CreateIt(players, plan.rtp));
  }
}

void TfrmIntercom::StopLive() {
  if (live_.empty()) return;
  // All streams are told to stop before any is waited for, so they wind down side by side. The
  // naps add up to 800 ms at most and hold up the window's thread; a stream that is still not
  // finished then is waited for in the join below.
  for (auto& t : live_) t->SetStopped();
  for (int nap = 0; nap < kLiveStopNaps; ++nap) {
    bool all = true;
    for (auto& t : live_) all = all && t->finished();
    if (all) break;
    std::this_thread::sleep_for(kLiveStopNap);
  }
  // Freeing a stream joins its thread.
  live_.clear();
  WriteLog("Intercom - live broadcast stopped");
}

// Stops the message, the recording and the review while the window is still whole, as the stop
// request needs the source and the zones. The base class handles the event last, and the deletion
// that follows the close then finds nothing running.
void TfrmIntercom::closeEvent(QCloseEvent* event) {
  btnStopMessageClick();
  if (recorder_->Recording()) btnRecordStopClick();
  CloseReviewPlayer();
  QWidget::closeEvent(event);
}
