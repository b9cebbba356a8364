// The Intercom Wizard against the real server: its pages and their checks,
// a message played to the sound card and to PC clients, a recording made
// through the file capture, refusals shown, the stop a notification sends,
// and a live broadcast to a PC client.
#include <QCheckBox>
#include <QMdiSubWindow>

#include <mutex>

#include "audiofixtures.h"
#include "core/alertstate.h"
#include "devices/intercomfunctions.h"
#include "peers/fakepcclient.h"
#include "peers/rtpcapture.h"
#include "platform/audiocapture.h"
#include "platform/recordingoutput.h"
#include "ui/guiharness.h"
#include "ui/intercom/intercom.h"
#include "ui/intercom/intercomrecorder.h"

using namespace std::chrono_literals;

namespace intercom_test {

// Answers the file dialogs with the next scripted names.
class TScriptedFiles final : public TFileDialogs {
 public:
  QString OpenFile(QWidget*, const QString&, const QString&, const QString& filter) override {
    filters.push_back(filter);
    return open;
  }
  QString SaveFile(QWidget*, const QString&, const QString&, const QString& filter) override {
    filters.push_back(filter);
    return save;
  }
  QString Folder(QWidget*, const QString&, const QString&) override { return {}; }
  QString open, save;
  std::vector<QString> filters;
};

class TNoRun final : public TAlertRun {
 public:
  void RequestStop() override {}
};

// One INTERCOM request as the window sent it: its parameters and the zones
// named after them.
struct TSentZones {
  TXmlAttrs params;
  std::vector<std::string> zones;
};

class IntercomWizard : public TGuiTest {
 protected:
  void SetUp() override {
    TGuiTest::SetUp();
    services_.files = &files_;
    output_ = std::make_shared<TRecordingOutput>();
    SetSoundOutput(output_);
  }
  void TearDown() override {
    TGuiTest::TearDown();
    SetSoundOutput(nullptr);
    SetAudioCaptureFactory(nullptr);
    gAlertState.Reset();
  }

  TfrmIntercom& Open() {
    QMdiSubWindow* sub = Main().OpenChild(kIntercomItem);
    EXPECT_NE(sub, nullptr);
    return *qobject_cast<TfrmIntercom*>(sub->widget());
  }
  std::vector<TSentZones> Sent(const std::string& command) const {
    std::vector<TSentZones> out;
    for (const std::string& text : spy_.Requests()) {
      const TRequestReader r(text);
      if (r.ObjectName() != "INTERCOM" || r.CommandName() != command) continue;
      TSentZones s;
      for (std::size_t i = 0; i < r.ParamCount(); ++i) s.params.emplace_back(r.Parameters().AttrName(i), r.Param(i));
      const std::vector<TXmlElementView> children = r.Root().Children();
      for (std::size_t i = 3; i < children.size(); ++i) s.zones.push_back(children[i].AttrByName("NAME"));
      out.push_back(std::move(s));
    }
    return out;
  }
  std::string Sound(const std::string& name, uint32_t frames = 8000) {
    return WriteFixture(home_.path() / "sounds", name, ToneWav(8000, 1, frames));
  }
  std::vector<QString> Shown() const {
    std::vector<QString> out;
    for (const TBoxRequest& b : boxes_.shown) out.push_back(b.text);
    return out;
  }
  void Check(TfrmIntercom& w, const QStringList& zones) {
    for (int i = 0; i < w.clZones->count(); ++i)
      w.clZones->item(i)->setCheckState(zones.contains(w.clZones->item(i)->text()) ? Qt::Checked : Qt::Unchecked);
  }
  void AddZone(const std::string& name, const std::string& player) {
    ASSERT_TRUE(Sql("insert into zone(zonename,enabled,sipcode) values ('" + name + "',1,'');"
                    "insert into zoneplayer(zoneid,playername) select zoneid,'" + player +
                    "' from zone where zonename='" + name + "';"));
  }

  TScriptedFiles files_;
  std::shared_ptr<TRecordingOutput> output_;
};

// What the file capture delivers at rate for a file.
std::vector<int16_t> Captured(const std::string& file, int rate, std::size_t want) {
  auto capture = CreateFileCapture(file);
  std::vector<int16_t> out;
  std::mutex lock;
  std::string error;
  EXPECT_TRUE(capture->Start(rate, [&](const int16_t* s, std::size_t n) {
    std::lock_guard<std::mutex> g(lock);
    out.insert(out.end(), s, s + n);
  }, error)) << error;
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return out.size() >= want;
  }, 10s));
  capture->Stop();
  return out;
}

}  // namespace intercom_test

using namespace intercom_test;

TEST(IntercomLivePlan, StreamsFollowTheBarixSetting) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"BARIX", "10.0.0.1"}, {"PC", "10.0.0.2"}, {"DA", "unit"}, {"BARIX", "10.0.0.3"}, {"PC", "10.0.0.4"}};
  struct TCase {
    std::vector<std::pair<std::string, std::string>> rows;
    bool rtp;
    std::vector<std::pair<bool, std::pair<std::vector<std::string>, std::vector<std::string>>>> want;
  };
  const std::vector<TCase> cases = {
      {rows, true, {{true, {{"10.0.0.1", "10.0.0.3"}, {}}}, {false, {{}, {"10.0.0.2", "10.0.0.4"}}}}},
      {rows, false, {{false, {{"10.0.0.1", "10.0.0.3"}, {"10.0.0.2", "10.0.0.4"}}}}},
      {{{"PC", "10.0.0.2"}}, true, {{false, {{}, {"10.0.0.2"}}}}},
      {{{"BARIX", "10.0.0.1"}}, true, {{true, {{"10.0.0.1"}, {}}}}},
      {{{"DA", "unit"}}, false, {}},
      {{}, true, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::vector<TLiveStreamPlan> plans = PlanLiveStreams(cases[i].rows, cases[i].rtp);
    ASSERT_EQ(plans.size(), cases[i].want.size());
    for (std::size_t p = 0; p < plans.size(); ++p) {
      EXPECT_EQ(plans[p].rtp, cases[i].want[p].first);
      EXPECT_EQ(plans[p].barix, cases[i].want[p].second.first);
      EXPECT_EQ(plans[p].pcs, cases[i].want[p].second.second);
    }
  }
}

TEST(IntercomRecorderHeader, SizesOfAPcmWav) {
  const std::string h = PcmWavHeader(22050, 1, 16, 1000);
  ASSERT_EQ(h.size(), 44u);
  auto le32 = [&](std::size_t at) {
    return uint32_t(uint8_t(h[at])) | uint32_t(uint8_t(h[at + 1])) << 8 | uint32_t(uint8_t(h[at + 2])) << 16 |
           uint32_t(uint8_t(h[at + 3])) << 24;
  };
  EXPECT_EQ(h.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(4), 1036u);
  EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(24), 22050u);
  EXPECT_EQ(le32(28), 44100u);  // bytes a second
  EXPECT_EQ(h.substr(36, 4), "data");
  EXPECT_EQ(le32(40), 1000u);
}

// Sound card only: the file goes straight to the send page and plays on the
// sound card's zone; Previous stops it and walks back to the source page.
TEST_F(IntercomWizard, FileToTheSoundCardWithoutZoneKinds) {
  ASSERT_FALSE(Start());
  EXPECT_TRUE(Main().Item(QStringLiteral("dxIntercom1"))->isEnabled());
  EXPECT_TRUE(Main().Item(QStringLiteral("dxIntercom"))->isEnabled());
  TfrmIntercom& w = Open();
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet1);
  EXPECT_TRUE(w.rbRecord->isChecked());
  EXPECT_FALSE(w.rbLive->isEnabled());
  EXPECT_FALSE(w.teFileName->isEnabled());
  EXPECT_FALSE(w.btnPrevious->isEnabled());

  // No file name: a warning, and the page stays.
  w.SetSource(TfrmIntercom::TSource::File);
  EXPECT_TRUE(w.teFileName->isEnabled());
  w.btnNext->click();
  EXPECT_EQ(Shown(), (std::vector<QString>{"Please enter a file name before advancing to the next page"}));
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet1);

  // Browse picks the file and the source.
  const std::string file = Sound("hello.wav");
  files_.open = QString::fromStdString(file);
  w.SetSource(TfrmIntercom::TSource::Record);
  w.btnFileBrowse->setEnabled(true);
  w.btnFileBrowseClick();
  EXPECT_TRUE(w.rbFile->isChecked());
  EXPECT_EQ(w.teFileName->text().toStdString(), file);
  w.btnNext->click();
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet5);
  EXPECT_FALSE(w.btnNext->isEnabled());

  spy_.Clear();
  boxes_.shown.clear();
  w.btnPlayMessage->click();
  const std::vector<TSentZones> play = Sent("PLAYRECORDEDAUDIO");
  ASSERT_EQ(play.size(), 1u);
  EXPECT_EQ(play[0].params, (TXmlAttrs{{"AUDIOFILE", file}, {"ZONECOUNT", "1"}}));
  EXPECT_EQ(play[0].zones, (std::vector<std::string>{"Sound Card"}));
  EXPECT_TRUE(boxes_.shown.empty());
  ASSERT_TRUE(WaitFor([&] { return !output_->Records().empty(); }));
  EXPECT_EQ(output_->Records()[0].file, file);

  // Previous stops the message first.
  w.btnPrevious->click();
  const std::vector<TSentZones> stop = Sent("STOPRECORDEDAUDIO");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].params, (TXmlAttrs{{"ZONECOUNT", "1"}}));
  EXPECT_EQ(stop[0].zones, (std::vector<std::string>{"Sound Card"}));
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet1);
  EXPECT_FALSE(w.btnPrevious->isEnabled());
  EXPECT_TRUE(w.btnNext->isEnabled());
}

// Every refusal of a play is shown: a missing file before anything is sent,
// and a running notification.
TEST_F(IntercomWizard, RefusedPlaysAreShown) {
  ASSERT_FALSE(Start());
  const std::string inside = Sound("in.wav");
  const std::string missing = (home_.path() / "sounds" / "gone.wav").string();
  struct TCase {
    std::string file;
    bool alert;
    bool sent;
    QString shown;
  };
  const std::vector<TCase> cases = {
      {missing, false, false, QString::fromStdString("Unable to find sound file: " + missing)},
      {inside, true, true, "Notification in progress. Can't launch intercom until notification is stopped"},
      // Blanks typed around the path are no part of it.
      {" " + inside + "\xc2\xa0", true, true,
       "Notification in progress. Can't launch intercom until notification is stopped"},
  };
  TfrmIntercom& w = Open();
  w.SetSource(TfrmIntercom::TSource::File);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file);
    w.teFileName->setText(QString::fromStdString(c.file));
    if (w.PageControl1->currentWidget() != w.TabSheet5) w.btnNext->click();
    ASSERT_EQ(w.PageControl1->currentWidget(), w.TabSheet5);
    if (c.alert) gAlertState.TryActivate(1, [](uint64_t) { return std::make_shared<TNoRun>(); });
    spy_.Clear();
    boxes_.shown.clear();
    w.btnPlayMessage->click();
    EXPECT_EQ(Sent("PLAYRECORDEDAUDIO").size(), c.sent ? 1u : 0u);
    EXPECT_EQ(Shown(), std::vector<QString>{c.shown});
    gAlertState.Reset();
  }
  QApplication::processEvents();
  EXPECT_TRUE(output_->Records().empty());
}

// A message file from outside the sound folders (which the server refuses to
// play) is played from its copy in the recordings folder; another file of
// that name there is replaced only when the operator says so.
TEST_F(IntercomWizard, AFileFromElsewhereIsPlayedFromItsCopyInTheRecordings) {
  ASSERT_FALSE(Start());
  const std::string mine = ToneWav(8000, 1, 800);
  const std::string theirs = ToneWav(8000, 1, 1600);
  const std::string desktop = WriteFixture(home_.path() / "desktop", "hello.wav", mine);
  const std::string inside = Sound("in.wav");
  const std::string copy = IntercomRecordingsFolder() + "hello.wav";
  struct TCase {
    const char* name;
    std::string chosen;
    const std::string* before;  // what the recordings folder already holds under the name
    unsigned answer;            // to the question, when one is asked
    bool asked;
    std::string played;  // empty: nothing is sent
    const std::string* after;
  };
  const TCase kCases[] = {
      {"copied", desktop, nullptr, 0, false, copy, &mine},
      {"the same file is there already", desktop, &mine, 0, false, copy, &mine},
      {"another file replaced", desktop, &theirs, mbYes, true, copy, &mine},
      {"another file kept", desktop, &theirs, mbNo, true, "", &theirs},
      {"a sound of the program's own", inside, nullptr, 0, false, inside, nullptr},
  };
  TfrmIntercom& w = Open();
  w.SetSource(TfrmIntercom::TSource::File);
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(copy);
    if (c.before) WriteFixture(IntercomRecordingsFolder(), "hello.wav", *c.before);
    w.teFileName->setText(QString::fromStdString(c.chosen));
    if (w.PageControl1->currentWidget() != w.TabSheet5) w.btnNext->click();
    ASSERT_EQ(w.PageControl1->currentWidget(), w.TabSheet5);
    spy_.Clear();
    boxes_.shown.clear();
    const std::size_t plays = output_->Records().size();
    if (c.answer) boxes_.Answer(c.answer);
    QTest::mouseClick(w.btnPlayMessage, Qt::LeftButton);
    if (c.asked) {
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].buttons, unsigned(mbYes | mbNo));
      EXPECT_TRUE(boxes_.shown[0].text.contains(QStringLiteral("\"hello.wav\""))) << boxes_.shown[0].text.toStdString();
    } else {
      EXPECT_EQ(Shown(), std::vector<QString>{});
    }
    const std::vector<TSentZones> sent = Sent("PLAYRECORDEDAUDIO");
    if (c.played.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(Value(sent[0].params, "AUDIOFILE"), c.played);
      EXPECT_EQ(w.teFileName->text().toStdString(), c.played);
      EXPECT_TRUE(WaitFor([&] {
        const auto records = output_->Records();
        return records.size() > plays && records.back().file == c.played;
      }));
    }
    if (c.after)
      EXPECT_EQ(ReadFileText(copy), *c.after);
    else
      EXPECT_FALSE(std::filesystem::exists(IntercomRecordingsFolder() +
                                           std::filesystem::path(c.chosen).filename().string()));
    EXPECT_EQ(ReadFileText(desktop), mine);
  }
}

// A recording through the file capture: the page wants one first, the WAV
// holds what the capture delivered, review plays it, Save copies it, and
// Play sends it. A notification's start then stops the message.
TEST_F(IntercomWizard, RecordingIsTheMessagePlayed) {
  const std::string mic = WriteFixture(home_.path() / "mic", "mic.wav", ToneWav(22050, 1, 22050 / 2));
  const std::vector<int16_t> expected = Captured(mic, TIntercomRecorder::kRate, 22050 / 2);
  ASSERT_GE(expected.size(), 22050u / 2);
  ASSERT_FALSE(Start());
  TfrmIntercom& w = Open();
  w.btnNext->click();
  ASSERT_EQ(w.PageControl1->currentWidget(), w.TabSheet2);
  EXPECT_FALSE(w.btnSaveAudio->isEnabled());
  EXPECT_FALSE(w.btnReviewPlay->isEnabled());
  w.btnNext->click();
  EXPECT_EQ(Shown(), (std::vector<QString>{"Please record a message before advancing to the next page"}));
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet2);

  // An input that cannot be opened: the reason is shown and nothing counts
  // as recorded.
  const std::string absent = (home_.path() / "mic" / "absent.wav").string();
  SetAudioCaptureFactory([absent] { return CreateFileCapture(absent); });
  boxes_.shown.clear();
  w.btnRecord->click();
  EXPECT_EQ(boxes_.shown.size(), 1u);
  EXPECT_FALSE(w.Recording());
  EXPECT_FALSE(w.Recorded());
  EXPECT_TRUE(w.btnRecord->isEnabled());
  EXPECT_FALSE(w.btnRecordStop->isEnabled());
  EXPECT_FALSE(QFileInfo::exists(w.RecordingFile()));

  SetAudioCaptureFactory([mic] { return CreateFileCapture(mic); });
  w.btnRecord->click();
  ASSERT_TRUE(w.Recording());
  EXPECT_FALSE(w.btnRecord->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return w.RecordedSamples() >= expected.size(); }));
  w.btnRecordStop->click();
  EXPECT_FALSE(w.Recording());
  EXPECT_TRUE(w.Recorded());
  EXPECT_TRUE(w.btnSaveAudio->isEnabled());
  EXPECT_TRUE(w.btnReviewPlay->isEnabled());

  const std::string wav = ReadFileText(w.RecordingFile().toStdString());
  EXPECT_EQ(w.RecordingFile().toStdString(), IntercomRecordingsFolder() + "temp.wav");
  ASSERT_EQ(wav.size(), 44 + expected.size() * 2);
  EXPECT_EQ(wav.substr(0, 44), PcmWavHeader(22050, 1, 16, uint32_t(expected.size() * 2)));
  EXPECT_EQ(wav.substr(44), std::string(reinterpret_cast<const char*>(expected.data()), expected.size() * 2));

  // Review plays the recording on the sound card's device.
  w.btnReviewPlay->click();
  EXPECT_TRUE(w.btnReviewStop->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return !output_->Records().empty(); }));
  EXPECT_EQ(output_->Records()[0].file, w.RecordingFile().toStdString());
  w.btnReviewStop->click();
  EXPECT_TRUE(w.btnReviewPlay->isEnabled());

  // Save offers the WAV.
  const std::string kept = (home_.path() / "kept.wav").string();
  files_.save = QString::fromStdString(kept);
  files_.filters.clear();
  w.btnSaveAudio->click();
  EXPECT_EQ(ReadFileText(kept), wav);
  ASSERT_EQ(files_.filters.size(), 1u);
  EXPECT_TRUE(files_.filters[0].contains(QStringLiteral("*.wav"))) << files_.filters[0].toStdString();

  w.btnNext->click();
  ASSERT_EQ(w.PageControl1->currentWidget(), w.TabSheet5);
  spy_.Clear();
  w.btnPlayMessage->click();
  const std::vector<TSentZones> play = Sent("PLAYRECORDEDAUDIO");
  ASSERT_EQ(play.size(), 1u);
  EXPECT_EQ(Value(play[0].params, "AUDIOFILE"), w.RecordingFile().toStdString());

  // A notification starts: the drain stops the message.
  spy_.Clear();
  Main().StopDrain();
  PostClientMessage("NOTIFICATION", "NOTIFICATIONACTIVATED",
                    BuildEvent("NOTIFICATION", "NOTIFICATIONACTIVATED", "ACTIVATION", {{"NAME", "Fire"}}));
  DrainEvents();
  EXPECT_EQ(Sent("STOPRECORDEDAUDIO").size(), 1u);

  // The recording gone: review warns.
  boxes_.shown.clear();
  w.btnPrevious->click();
  ASSERT_EQ(w.PageControl1->currentWidget(), w.TabSheet2);
  QFile::remove(w.RecordingFile());
  w.btnReviewPlay->click();
  EXPECT_EQ(Shown(), (std::vector<QString>{"Recorded sound file is missing. Try recording again"}));
}

// With PC clients on: the zones page wants a zone; two checked zones reach
// their PC clients; closing the window stops the message.
TEST_F(IntercomWizard, TwoZonesReachTheirPCClients) {
  const uint16_t port = FreeTcpPort();
  Settings("EnablePCClients=1\nUseTCP=1\nServerPort=" + std::to_string(port) + "\n");
  ASSERT_FALSE(Start());
  AddZone("Hall", "Office");
  AddZone("Yard", "Shed");
  AddZone("Gym", "Coach");
  TFakePCClient office(port, "127.0.0.2");
  TFakePCClient shed(port, "127.0.0.3");
  ASSERT_TRUE(office.Register("Office"));
  ASSERT_TRUE(shed.Register("Shed"));
  const std::string file = Sound("notice.wav");

  TfrmIntercom& w = Open();
  EXPECT_TRUE(w.rbLive->isEnabled());
  // The sound card's own zone is there too.
  ASSERT_EQ(w.clZones->count(), 4);
  w.SetSource(TfrmIntercom::TSource::File);
  w.teFileName->setText(QString::fromStdString(file));
  w.btnNext->click();
  ASSERT_EQ(w.PageControl1->currentWidget(), w.TabSheet3);
  w.btnNext->click();
  EXPECT_EQ(Shown(), (std::vector<QString>{"Please select at least one zone"}));
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet3);
  Check(w, {"Hall", "Yard"});
  w.btnNext->click();
  ASSERT_EQ(w.PageControl1->currentWidget(), w.TabSheet5);

  spy_.Clear();
  w.btnPlayMessage->click();
  const std::vector<TSentZones> play = Sent("PLAYRECORDEDAUDIO");
  ASSERT_EQ(play.size(), 1u);
  EXPECT_EQ(Value(play[0].params, "ZONECOUNT"), "2");
  EXPECT_EQ(play[0].zones, (std::vector<std::string>{"Hall", "Yard"}));
  for (TFakePCClient* client : {&office, &shed}) {
    const std::optional<std::string> offer = client->NextNotPing(20s);
    ASSERT_TRUE(offer.has_value());
    EXPECT_NE(offer->find("FILENAME=\"notice.wav\""), std::string::npos) << *offer;
  }

  // Previous from the send page goes back to the zones.
  w.btnPrevious->click();
  EXPECT_EQ(w.PageControl1->currentWidget(), w.TabSheet3);
  w.btnNext->click();
  spy_.Clear();
  Main().Child(kIntercomItem)->close();
  const std::vector<TSentZones> stop = Sent("STOPRECORDEDAUDIO");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].zones, (std::vector<std::string>{"Hall", "Yard"}));
}

// Live: the chosen zone's PC client gets MP3 frames from the microphone (a
// file here) until Stop Message ends and joins the broadcast; during a
// notification Play only warns.
TEST_F(IntercomWizard, LiveBroadcastReachesAPCClient) {
  const std::string mic = WriteFixture(home_.path() / "mic", "mic.wav", ToneWav(44100, 1, 44100));
  SetAudioCaptureFactory([mic] { return CreateFileCapture(mic); });
  TUdpCapture listener(0, "127.0.0.4");
  const uint16_t port = FreeTcpPort();
  Settings("EnablePCClients=1\nUseTCP=1\nServerPort=" + std::to_string(port) +
           "\nIntercomUDPPort=" + std::to_string(listener.Port()) + "\n");
  ASSERT_FALSE(Start());
  AddZone("Hall", "Office");
  TFakePCClient office(port, "127.0.0.4");
  ASSERT_TRUE(office.Register("Office"));

  TfrmIntercom& w = Open();
  w.SetSource(TfrmIntercom::TSource::Live);
  w.btnNext->click();
  ASSERT_EQ(w.PageControl1->currentWidget(), w.TabSheet3);
  Check(w, {"Hall"});
  w.btnNext->click();
  ASSERT_EQ(w.PageControl1->currentWidget(), w.TabSheet5);

  gAlertState.TryActivate(1, [](uint64_t) { return std::make_shared<TNoRun>(); });
  w.btnPlayMessage->click();
  EXPECT_EQ(Shown(), (std::vector<QString>{"Notification in progress. Can't launch intercom until notification is stopped"}));
  EXPECT_EQ(w.LiveStreams(), 0);
  gAlertState.Reset();

  spy_.Clear();
  w.btnPlayMessage->click();
  const std::vector<TSentZones> list = Sent("GETLIVEPLAYERLIST");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].zones, (std::vector<std::string>{"Hall"}));
  EXPECT_TRUE(Sent("PLAYRECORDEDAUDIO").empty());
  ASSERT_EQ(w.LiveStreams(), 1);
  ASSERT_TRUE(listener.WaitForCount(3, 20s));
  for (const TCapturedDatagram& d : listener.Datagrams()) {
    ASSERT_GE(d.data.size(), 4u);
    // An MP3 frame's sync word.
    EXPECT_EQ(uint8_t(d.data[0]), 0xFF);
    EXPECT_EQ(uint8_t(d.data[1]) & 0xE0, 0xE0);
  }

  spy_.Clear();
  w.btnStopMessage->click();
  EXPECT_EQ(w.LiveStreams(), 0);
  // A live broadcast has no recorded message to stop.
  EXPECT_TRUE(Sent("STOPRECORDEDAUDIO").empty());
  // Frames sent before the stop may still be on their way; a broadcast that
  // went on sends one every 26 ms and is never quiet for 300 ms.
  EXPECT_TRUE(listener.WaitForQuiet(300ms, 5s)) << "the broadcast went on after Stop Message";

  // A notification that starts ends the broadcast too, and so does closing
  // the window.
  w.btnPlayMessage->click();
  ASSERT_EQ(w.LiveStreams(), 1);
  Main().StopDrain();
  PostClientMessage("NOTIFICATION", "NOTIFICATIONACTIVATED",
                    BuildEvent("NOTIFICATION", "NOTIFICATIONACTIVATED", "ACTIVATION", {{"NAME", "Fire"}}));
  DrainEvents();
  EXPECT_EQ(w.LiveStreams(), 0);
  w.btnPlayMessage->click();
  ASSERT_EQ(w.LiveStreams(), 1);
  const std::size_t before = listener.Datagrams().size();
  ASSERT_TRUE(listener.WaitForCount(before + 1, 20s));
  Main().Child(kIntercomItem)->close();
  EXPECT_TRUE(WaitFor([&] { return Main().Child(kIntercomItem) == nullptr; }));
  EXPECT_TRUE(listener.WaitForQuiet(300ms, 5s)) << "the broadcast went on after the window closed";
}
