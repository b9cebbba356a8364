/*
 * Shows the Barix audio settings on three tabs and sends them back as one command, with separate
 * format, RTP and packet size choices for recorded and live audio. LoadSettings puts a snapshot of
 * gSettings into the widgets, and ShownParameters then records them in loaded_ as the starting
 * point. Toggle signals reach the click handlers through Quietly, which keeps one handler's
 * changes from starting another. On confirming, the numbers are checked, the operator's changes
 * are laid over the settings as they stand by then, and the Barix page is told whether TCP is
 * still allowed.
 */
#include "ui/devicedialogs/advancedbarix.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScopedValueRollback>
#include <QVBoxLayout>

#include "core/globalvars.h"
#include "ui/devicedialogs/devicefieldchecks.h"
#include "ui/services/ownchanges.h"
#include "ui/widgets/tabs.h"

namespace {

// Keys are the object names of the tabs, boxes, buttons and labels, because UpdateStrings looks
// texts up by name.
const TTextTable kTexts = {
    {"Caption", "Advanced Barix Settings"},
    {"tbRecorded", "Recorded Audio"},
    {"tbLive", "Live Audio"},
    {"tbGeneral", "General"},
    {"grpFormat", "Audio Format"},
    {"grpLiveFormat", "Audio Format"},
    {"rbmp3", "MP3"},
    {"rbulaw", "uLaw (Default)"},
    {"rbaLaw", "aLaw"},
    {"rbPCM", "PCM"},
    {"rbLiveMP3", "MP3"},
    {"rbLiveuLaw", "uLaw (Default)"},
    {"grpBitRate", "Bit Rate (uLaw, aLaw, or PCM)"},
    {"grpLiveBitRate", "Bit Rate (uLaw, aLaw, or PCM)"},
    {"rbbit8", "8 kHz"},
    {"rbbit24", "24 kHz"},
    {"rbLivebit8", "8 kHz"},
    {"rbLivebit24", "24 kHz"},
    {"grpRTP", "RTP"},
    {"grpLiveRTP", "RTP"},
    {"cbUseRDP", "Use RTP"},
    {"cbLiveUseRTP", "Use RTP"},
    {"lblRDPPort", "RTP Port:"},
    {"lblLiveRTPPort", "RTP Port:"},
    {"cbFlushBuffer", "Flush Buffer (Required for Exstr. 8.20 firmware)"},
    {"cbLiveFlushBuffer", "Flush Buffer (Required for Exstr. 8.20 firmware)"},
    {"lblPacketSize", "UDP/RTP Packet Data Length:"},
    {"lblLivePacketSize", "UDP/RTP Packet Data Length:"},
    {"lblPacketRange", "(In Bytes, 160 - 960; Default 480)"},
    {"lblLivePacketRange", "(In Bytes, 160 - 960; Default 480)"},
    {"chkSendUDPIfPingFails", "Send UDP/RTP Audio If Ping Fails"},
    {"strcnwinvalidpacketrange", "Warning: Invalid packet size.  Must be a number from 160 to 960"},
    {"strcnwinvalidportrange", "Invalid port number. Port number should be between 1 and 65536."},
};

// The packet size limits in bytes, as the range labels and the warning state them; a change here
// must be made in those texts too.
constexpr long long kMinPacket = 160;
constexpr long long kMaxPacket = 960;

// Flags are sent as "-1" for true and "0" for false. The bit rate entries do not use this: they
// send "1" or "0".
const char* MinusOneOrZero(bool b) { return b ? "-1" : "0"; }

template <class T>
T* Named(QWidget* parent, const char* name) {
  // The parent owns the widget, and the name is what UpdateStrings later uses to find its text.
  auto* w = new T(parent);
  w->setObjectName(QLatin1String(name));
  return w;
}

}  // namespace

TfrmBarixAdvanced::TfrmBarixAdvanced(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmBarixAdvanced"), kTexts, args) {
  auto* v = new QVBoxLayout(Body());
  v->setContentsMargins(0, 0, 0, 0);
  PageControl1 = Named<TTabWidget>(Body(), "PageControl1");
  v->addWidget(PageControl1);

  // Recorded audio.
  tbRecorded = Named<QWidget>(PageControl1, "tbRecorded");
  auto* r = new QVBoxLayout(tbRecorded);
  // Radio buttons exclude each other within one parent, so format and bit rate each need a box of
  // their own.
  grpFormat = Named<QGroupBox>(tbRecorded, "grpFormat");
  auto* f = new QHBoxLayout(grpFormat);
  rbmp3 = Named<QRadioButton>(grpFormat, "rbmp3");
  rbulaw = Named<QRadioButton>(grpFormat, "rbulaw");
  rbaLaw = Named<QRadioButton>(grpFormat, "rbaLaw");
  rbPCM = Named<QRadioButton>(grpFormat, "rbPCM");
  for (QRadioButton* b : {rbmp3, rbulaw, rbaLaw, rbPCM}) f->addWidget(b);
  f->addStretch(1);
  r->addWidget(grpFormat);
  grpBitRate = Named<QGroupBox>(tbRecorded, "grpBitRate");
  auto* br = new QHBoxLayout(grpBitRate);
  rbbit8 = Named<QRadioButton>(grpBitRate, "rbbit8");
  rbbit24 = Named<QRadioButton>(grpBitRate, "rbbit24");
  br->addWidget(rbbit8);
  br->addWidget(rbbit24);
  br->addStretch(1);
  r->addWidget(grpBitRate);
  grpRTP = Named<QGroupBox>(tbRecorded, "grpRTP");
  auto* rtp = new QGridLayout(grpRTP);
  cbUseRDP = Named<QCheckBox>(grpRTP, "cbUseRDP");
  lblRDPPort = Named<QLabel>(grpRTP, "lblRDPPort");
  teRDPPort = Named<QLineEdit>(grpRTP, "teRDPPort");
  cbFlushBuffer = Named<QCheckBox>(grpRTP, "cbFlushBuffer");
  rtp->addWidget(cbUseRDP, 0, 0);
  rtp->addWidget(lblRDPPort, 0, 1, Qt::AlignRight);
  rtp->addWidget(teRDPPort, 0, 2);
  rtp->addWidget(cbFlushBuffer, 1, 0, 1, 4);
  rtp->setColumnStretch(3, 1);
  r->addWidget(grpRTP);
  auto* packet = new QHBoxLayout;
  lblPacketSize = Named<QLabel>(tbRecorded, "lblPacketSize");
  teBarixPacketSize = Named<QLineEdit>(tbRecorded, "teBarixPacketSize");
  lblPacketRange = Named<QLabel>(tbRecorded, "lblPacketRange");
  packet->addWidget(lblPacketSize);
  packet->addSpacing(4);
  packet->addWidget(teBarixPacketSize);
  packet->addWidget(lblPacketRange);
  packet->addStretch(1);
  r->addLayout(packet);
  r->addStretch(1);
  // Tabs are added without a title; UpdateStrings fills it in from the page's object name.
  PageControl1->addTab(tbRecorded, QString());

  // Live audio.
  tbLive = Named<QWidget>(PageControl1, "tbLive");
  auto* l = new QVBoxLayout(tbLive);
  grpLiveFormat = Named<QGroupBox>(tbLive, "grpLiveFormat");
  auto* lf = new QHBoxLayout(grpLiveFormat);
  rbLiveMP3 = Named<QRadioButton>(grpLiveFormat, "rbLiveMP3");
  rbLiveuLaw = Named<QRadioButton>(grpLiveFormat, "rbLiveuLaw");
  lf->addWidget(rbLiveMP3);
  lf->addWidget(rbLiveuLaw);
  lf->addStretch(1);
  l->addWidget(grpLiveFormat);
  grpLiveBitRate = Named<QGroupBox>(tbLive, "grpLiveBitRate");
  auto* lbr = new QHBoxLayout(grpLiveBitRate);
  rbLivebit8 = Named<QRadioButton>(grpLiveBitRate, "rbLivebit8");
  rbLivebit24 = Named<QRadioButton>(grpLiveBitRate, "rbLivebit24");
  lbr->addWidget(rbLivebit8);
  lbr->addWidget(rbLivebit24);
  l->addWidget(grpLiveBitRate);
  // Hidden, but its radios are still loaded and read by ShownParameters, so the stored live bit
  // rate stays part of what is sent.
  grpLiveBitRate->hide();
  grpLiveRTP = Named<QGroupBox>(tbLive, "grpLiveRTP");
  auto* lrtp = new QGridLayout(grpLiveRTP);
  cbLiveUseRTP = Named<QCheckBox>(grpLiveRTP, "cbLiveUseRTP");
  lblLiveRTPPort = Named<QLabel>(grpLiveRTP, "lblLiveRTPPort");
  teLiveRTPPort = Named<QLineEdit>(grpLiveRTP, "teLiveRTPPort");
  cbLiveFlushBuffer = Named<QCheckBox>(grpLiveRTP, "cbLiveFlushBuffer");
  lrtp->addWidget(cbLiveUseRTP, 0, 0);
  lrtp->addWidget(lblLiveRTPPort, 0, 1, Qt::AlignRight);
  lrtp->addWidget(teLiveRTPPort, 0, 2);
  lrtp->addWidget(cbLiveFlushBuffer, 1, 0, 1, 4);
  lrtp->setColumnStretch(3, 1);
  // Hidden like the live bit rate, and likewise still loaded and sent.
  cbLiveFlushBuffer->hide();
  // Live audio goes by RTP exactly when its format is uLaw.
  cbLiveUseRTP->setEnabled(false);
  l->addWidget(grpLiveRTP);
  auto* livePacket = new QHBoxLayout;
  lblLivePacketSize = Named<QLabel>(tbLive, "lblLivePacketSize");
  teLiveBarixPacketSize = Named<QLineEdit>(tbLive, "teLiveBarixPacketSize");
  lblLivePacketRange = Named<QLabel>(tbLive, "lblLivePacketRange");
  livePacket->addWidget(lblLivePacketSize);
  livePacket->addSpacing(4);
  livePacket->addWidget(teLiveBarixPacketSize);
  livePacket->addWidget(lblLivePacketRange);
  livePacket->addStretch(1);
  l->addLayout(livePacket);
  l->addStretch(1);
  PageControl1->addTab(tbLive, QString());

  // General.
  tbGeneral = Named<QWidget>(PageControl1, "tbGeneral");
  auto* g = new QVBoxLayout(tbGeneral);
  // Has no handler, because no other widget depends on it.
  chkSendUDPIfPingFails = Named<QCheckBox>(tbGeneral, "chkSendUDPIfPingFails");
  g->addWidget(chkSendUDPIfPingFails);
  g->addStretch(1);
  PageControl1->addTab(tbGeneral, QString());

  for (QLineEdit* e : {teRDPPort, teBarixPacketSize, teLiveRTPPort, teLiveBarixPacketSize}) e->setMaximumWidth(70);

  // Toggled rather than clicked: a screen reader's or switch device's toggle
  // action changes a radio or box without a click. A radio reacts when it is
  // ticked, a box whenever it changes.
  const auto whenTicked = [this](QAbstractButton* b, void (TfrmBarixAdvanced::*handler)()) {
    // A change of radio emits toggled twice, off for the old one and on for the new; only the
    // second may run a handler.
    connect(b, &QAbstractButton::toggled, this, [this, handler](bool on) {
      if (on) Quietly(handler);
    });
  };
  whenTicked(rbmp3, &TfrmBarixAdvanced::rbmp3Click);
  // These three share one handler, as they open the same options: bit rate, packet size, RTP and
  // flush.
  for (QRadioButton* b : {rbulaw, rbaLaw, rbPCM}) whenTicked(b, &TfrmBarixAdvanced::rbulawClick);
  whenTicked(rbLiveMP3, &TfrmBarixAdvanced::rbLiveMP3Click);
  whenTicked(rbLiveuLaw, &TfrmBarixAdvanced::rbLiveuLawClick);
  // Runs for ticking and unticking alike; the handler reads the box's state itself.
  connect(cbUseRDP, &QCheckBox::toggled, this, [this] { Quietly(&TfrmBarixAdvanced::cbUseRDPClick); });
  connect(cbLiveUseRTP, &QCheckBox::toggled, this, [this] { Quietly(&TfrmBarixAdvanced::cbLiveUseRTPClick); });

  UpdateStrings();
  PageControl1->setCurrentWidget(tbRecorded);
  // The signals are connected by now, so LoadSettings has to hold the handlers back while it sets
  // the widgets.
  LoadSettings();
  // Taken from the widgets after loading, so that it compares like with like on confirming. If the
  // packet size loads as 480, is left alone, and the server's value becomes 320 meanwhile, 320 is
  // sent.
  loaded_ = ShownParameters();
  adjustSize();
  PlaceCentred();
}

void TfrmBarixAdvanced::UpdateStrings() {
  setWindowTitle(Text("Caption"));
  for (QWidget* page : {tbRecorded, tbLive, tbGeneral})
    PageControl1->setTabText(PageControl1->indexOf(page), Text(page->objectName().toStdString()));
  // Searches all levels, so boxes inside the tab pages are found too. Each named box needs an
  // entry in the table.
  for (QGroupBox* b : findChildren<QGroupBox*>()) b->setTitle(Text(b->objectName().toStdString()));
  // Buttons placed directly in Frame11 and buttons without a name are passed over, as this
  // dialog's table holds no text for them.
  for (QAbstractButton* b : findChildren<QAbstractButton*>())
    if (b->parent() != Frame11 && !b->objectName().isEmpty()) b->setText(Text(b->objectName().toStdString()));
  for (QLabel* lb : {lblRDPPort, lblLiveRTPPort, lblPacketSize, lblLivePacketSize, lblPacketRange, lblLivePacketRange})
    lb->setText(Text(lb->objectName().toStdString()));
}

void TfrmBarixAdvanced::Quietly(void (TfrmBarixAdvanced::*handler)()) {
  // A handler that ticks another box would set off that box's handler as well. For example,
  // rbulawClick ticks cbUseRDP, and cbUseRDPClick then stops here. A handler must therefore set
  // each widget that depends on its change itself.
  if (quiet_) return;
  // Puts the flag back when the handler returns, so the operator's next click is handled again.
  const QScopedValueRollback<bool> own(quiet_, true);
  (this->*handler)();
}

void TfrmBarixAdvanced::LoadSettings() {
  // The stored values are shown as they are: a handler would overrule them
  // (uLaw would tick "Use RTP" whatever is stored).
  const QScopedValueRollback<bool> own(quiet_, true);
  // One snapshot serves the whole form, so the fields belong to the same state of the settings.
  const TServerSettings::Values s = gSettings.Snapshot();
  // The format code is used as the index, so this order must follow the kBarixCode values.
  QRadioButton* formats[] = {rbmp3, rbulaw, rbaLaw, rbPCM};
  // A code outside the known range is shown as MP3, which also keeps the index within the array.
  // StoredBarixParameters applies the same rule, and the two must stay alike.
  const int format = s.BarixFormat >= kBarixCodeMP3 && s.BarixFormat <= kBarixCodePCM ? s.BarixFormat : kBarixCodeMP3;
  formats[format]->setChecked(true);
  // The packet size can be edited only when the format is not MP3 and TCP is not in use.
  teBarixPacketSize->setEnabled(format != kBarixCodeMP3 && !s.BarixUseTCP);
  teBarixPacketSize->setText(QString::number(s.BarixPacketSize));
  // The bit rate is turned off for MP3 but still ticked below, so that ShownParameters has a value
  // to read.
  if (format == kBarixCodeMP3) {
    rbbit8->setEnabled(false);
    rbbit24->setEnabled(false);
  }
  (s.BarixBitRate == 1 ? rbbit24 : rbbit8)->setChecked(true);
  cbUseRDP->setChecked(s.BarixUseRDP);
  teRDPPort->setEnabled(s.BarixUseRDP);
  teRDPPort->setText(QString::number(s.BarixRDPPort));
  cbFlushBuffer->setChecked(s.BarixFlushBuffer);

  // Live audio offers two formats: a stored code other than uLaw is shown as MP3.
  const bool liveULaw = s.BarixLiveFormat == kBarixCodeULaw;
  (liveULaw ? rbLiveuLaw : rbLiveMP3)->setChecked(true);
  teLiveBarixPacketSize->setEnabled(s.BarixLiveFormat != kBarixCodeMP3);
  teLiveBarixPacketSize->setText(QString::number(s.BarixLivePacketSize));
  if (!liveULaw) {
    rbLivebit8->setEnabled(false);
    rbLivebit24->setEnabled(false);
  }
  (s.BarixLiveBitRate == 1 ? rbLivebit24 : rbLivebit8)->setChecked(true);
  // Shown as stored, even where it disagrees with the format; the rule that ties the two applies
  // once a live format is chosen.
  cbLiveUseRTP->setChecked(s.BarixLiveUseRDP);
  teLiveRTPPort->setEnabled(s.BarixLiveUseRDP);
  teLiveRTPPort->setText(QString::number(s.BarixLiveRDPPort));
  cbLiveFlushBuffer->setChecked(s.BarixLiveFlushBuffer);

  chkSendUDPIfPingFails->setChecked(s.BarixSendUDPIfPingFails);
}

// What MP3 turns off keeps its contents, and ShownParameters still reads it. The RTP tick is left
// as it was.
void TfrmBarixAdvanced::rbmp3Click() {
  rbbit8->setEnabled(false);
  rbbit24->setEnabled(false);
  cbUseRDP->setEnabled(true);
  teRDPPort->setEnabled(true);
  cbFlushBuffer->setEnabled(false);
  teBarixPacketSize->setEnabled(false);
}

void TfrmBarixAdvanced::rbulawClick() {
  rbbit8->setEnabled(true);
  rbbit24->setEnabled(true);
  cbUseRDP->setEnabled(true);
  // Choosing one of these formats ticks RTP, but the operator may untick it afterwards. Its own
  // handler is held back at this point, so the port field is turned on below.
  cbUseRDP->setChecked(true);
  teBarixPacketSize->setEnabled(true);
  teRDPPort->setEnabled(true);
  cbFlushBuffer->setEnabled(true);
}

void TfrmBarixAdvanced::cbUseRDPClick() { teRDPPort->setEnabled(cbUseRDP->isChecked()); }

void TfrmBarixAdvanced::rbLiveMP3Click() {
  rbLivebit8->setEnabled(false);
  rbLivebit24->setEnabled(false);
  // Live MP3 goes without RTP. The box is off to the operator, so the format handlers are what
  // keep it in step.
  cbLiveUseRTP->setChecked(false);
  teLiveRTPPort->setEnabled(false);
  cbLiveFlushBuffer->setEnabled(false);
  teLiveBarixPacketSize->setEnabled(false);
}

void TfrmBarixAdvanced::rbLiveuLawClick() {
  rbLivebit8->setEnabled(true);
  rbLivebit24->setEnabled(true);
  // The counterpart of rbLiveMP3Click: it ticks RTP and turns on the same widgets that one turns
  // off.
  cbLiveUseRTP->setChecked(true);
  teLiveBarixPacketSize->setEnabled(true);
  teLiveRTPPort->setEnabled(true);
  cbLiveFlushBuffer->setEnabled(true);
}

void TfrmBarixAdvanced::cbLiveUseRTPClick() {
  // Unticking changes nothing here; going back to MP3 is done by its radio.
  if (!cbLiveUseRTP->isChecked()) return;
  rbLiveuLaw->setChecked(true);
  // Called directly, because the radio's toggled signal is stopped while this handler runs under
  // Quietly.
  rbLiveuLawClick();
}

int TfrmBarixAdvanced::RecordedFormat() const {
  if (rbulaw->isChecked()) return kBarixCodeULaw;
  if (rbaLaw->isChecked()) return kBarixCodeALaw;
  if (rbPCM->isChecked()) return kBarixCodePCM;
  // MP3 is the answer when none of the other three is ticked, the same fallback that loading uses.
  return kBarixCodeMP3;
}

TXmlAttrs TfrmBarixAdvanced::ShownParameters() const {
  // Writes a number in plain form so that it equals the stored one written by std::to_string.
  // Other text goes through as typed, and the confirm handler refuses it before anything is sent.
  auto number = [](const QLineEdit* e) {
    const std::optional<long long> n = WholeNumber(e->text());
    return n ? std::to_string(*n) : e->text().toStdString();
  };
  // The order counts: the confirm handler reads entry 0 as the recorded format and entry 6 as the
  // live one. StoredBarixParameters lists the same names in the same order.
  return {
      {"BARIXFORMAT", std::to_string(RecordedFormat())},
      {"BARIXBITRATE", rbbit24->isChecked() ? "1" : "0"},
      {"BARIXUSERDP", MinusOneOrZero(cbUseRDP->isChecked())},
      {"BARIXRDPPORT", number(teRDPPort)},
      {"BARIXFLUSHBUFFER", MinusOneOrZero(cbFlushBuffer->isChecked())},
      {"BARIXPACKETSIZE", number(teBarixPacketSize)},
      {"BARIXLIVEFORMAT", std::to_string(rbLiveuLaw->isChecked() ? kBarixCodeULaw : kBarixCodeMP3)},
      {"BARIXLIVEBITRATE", rbLivebit24->isChecked() ? "1" : "0"},
      {"BARIXLIVEUSERDP", MinusOneOrZero(cbLiveUseRTP->isChecked())},
      {"BARIXLIVERDPPORT", number(teLiveRTPPort)},
      {"BARIXLIVEFLUSHBUFFER", MinusOneOrZero(cbLiveFlushBuffer->isChecked())},
      {"BARIXLIVEPACKETSIZE", number(teLiveBarixPacketSize)},
      {"BARIXSENDUDPIFPINGFAILS", MinusOneOrZero(chkSendUDPIfPingFails->isChecked())},
  };
}

namespace {

// The parameters of the settings as the dialog shows them.
TXmlAttrs StoredBarixParameters(const TServerSettings::Values& s) {
  // The same fallback as in LoadSettings, so an unknown stored code is sent as the MP3 the dialog
  // showed.
  const int format = s.BarixFormat >= kBarixCodeMP3 && s.BarixFormat <= kBarixCodePCM ? s.BarixFormat : kBarixCodeMP3;
  // Names, order and the writing of flags must match ShownParameters, since the two lists are
  // merged on confirming.
  return {
      {"BARIXFORMAT", std::to_string(format)},
      {"BARIXBITRATE", s.BarixBitRate == 1 ? "1" : "0"},
      {"BARIXUSERDP", MinusOneOrZero(s.BarixUseRDP)},
      {"BARIXRDPPORT", std::to_string(s.BarixRDPPort)},
      {"BARIXFLUSHBUFFER", MinusOneOrZero(s.BarixFlushBuffer)},
      {"BARIXPACKETSIZE", std::to_string(s.BarixPacketSize)},
      {"BARIXLIVEFORMAT", std::to_string(s.BarixLiveFormat == kBarixCodeULaw ? kBarixCodeULaw : kBarixCodeMP3)},
      {"BARIXLIVEBITRATE", s.BarixLiveBitRate == 1 ? "1" : "0"},
      {"BARIXLIVEUSERDP", MinusOneOrZero(s.BarixLiveUseRDP)},
      {"BARIXLIVERDPPORT", std::to_string(s.BarixLiveRDPPort)},
      {"BARIXLIVEFLUSHBUFFER", MinusOneOrZero(s.BarixLiveFlushBuffer)},
      {"BARIXLIVEPACKETSIZE", std::to_string(s.BarixLivePacketSize)},
      {"BARIXSENDUDPIFPINGFAILS", MinusOneOrZero(s.BarixSendUDPIfPingFails)},
  };
}

}  // namespace

void TfrmBarixAdvanced::Frame11CustomAdvGlowButton1Click() {
  // Decides below whether the live packet size has to lie within the range.
  const bool liveRTP = cbLiveUseRTP->isChecked();
  // Both ports are checked whatever the boxes say: the server refuses
  // either outside the range.
  // A field that is off (its format or RTP choice turns it on) cannot take
  // the focus: the choice that turns it on does.
  const auto refuse = [this](const char* key, QWidget* field, QWidget* turnsOn) {
    Warn(Text(key), field->isEnabled() ? field : turnsOn);
  };
  // The ticked radio of each group takes the focus when a field that depends on the format is off.
  // A bad live port under MP3, for instance, puts the focus on rbLiveMP3.
  QRadioButton* const format = rbmp3->isChecked() ? rbmp3 : rbulaw->isChecked() ? rbulaw : rbaLaw->isChecked() ? rbaLaw : rbPCM;
  QRadioButton* const liveFormat = rbLiveuLaw->isChecked() ? rbLiveuLaw : rbLiveMP3;
  // The recorded port depends on the RTP box and not on the format, so that box stands in for it.
  if (!IsPort(teRDPPort->text())) return refuse("strcnwinvalidportrange", teRDPPort, cbUseRDP);
  if (!WholeNumberIn(teBarixPacketSize->text(), kMinPacket, kMaxPacket))
    return refuse("strcnwinvalidpacketrange", teBarixPacketSize, format);
  if (!IsPort(teLiveRTPPort->text())) return refuse("strcnwinvalidportrange", teLiveRTPPort, liveFormat);
  // Without live RTP the size need only be a whole number: 1000 passes under MP3 but is refused
  // under uLaw with RTP. Text such as "abc" is refused either way.
  if (!WholeNumber(teLiveBarixPacketSize->text()) ||
      (liveRTP && !WholeNumberIn(teLiveBarixPacketSize->text(), kMinPacket, kMaxPacket)))
    return refuse("strcnwinvalidpacketrange", teLiveBarixPacketSize, liveFormat);
  // What this operator left alone goes as the server holds it now, which a
  // console may have changed meanwhile.
  const TXmlAttrs params = OwnChangesOver(loaded_, ShownParameters(), StoredBarixParameters(gSettings.Snapshot()));
  // The server stores the settings when it takes them all; a refusal
  // changes nothing, here or on the Barix page.
  if (!SendChecked("DEVICEMANAGER", "SETBARIXAUDIOFORMAT", params)) return;
  // As the server does: only MP3 can go by TCP.
  const std::string mp3 = std::to_string(kBarixCodeMP3);
  // Reads the merged parameters and not the radios, so a format changed at another console counts.
  // Entries 0 and 6 are the recorded and live formats, and both must be MP3: recorded MP3 with
  // live uLaw gives false.
  View().SetBarixTcpAllowed(params[0].second == mp3 && params[6].second == mp3);
  accept();
}
