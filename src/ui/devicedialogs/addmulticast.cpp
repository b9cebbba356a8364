/*
 * Edits one multicast group in a form whose channel box is usable only while the Polycom type is
 * chosen. An edit is keyed by multicastid: FillForEdit first looks up the group's current name by
 * that id, then reads its details. The confirm handler repeats that fill before checking, so the
 * old name it sends is the one the server listed last. The type radios drive the channel box
 * through their toggled signals, and the type also decides whether a channel or 0 is sent.
 */
#include "ui/devicedialogs/addmulticast.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/globals.h"
#include "ui/devicedialogs/devicefieldchecks.h"
#include "ui/devicedialogs/deviceeditreply.h"
#include "ui/services/commandsender.h"

namespace {

// Apart from the name label, whose text ends in an open bracket, these are used as they stand;
// UpdateStrings adds the program name and closes the bracket.
const TTextTable kTexts = {
    {"Caption", "Add MultiCast Address"},
    {"CaptionEdit", "Edit Multicast"},
    {"lblName", "Group Name: (Enter a name to identify group by for"},
    {"lblIP", "MultiCast Group IP Address:"},
    {"lblPort", "MultiCast Port Number:"},
    {"lblInterfaceIP", "Interface IP:"},
    {"lblTTL", "TTL (Default 1):"},
    {"grpMulticastType", "Multicast Type"},
    {"rbMTStandard", "Use Standard Multicast"},
    {"rbMTPolycom", "Use Polycom Multicast"},
    {"lblPolycomChannel", "Polycom Channel:"},
    {"strcnwgroupname", "Please enter a name for the group."},
    {"strcnwdevicenolongerexists", "The multicast group no longer exists."},
};

// Bounds both the entries of the channel box and the stored channel numbers that FillForEdit
// accepts.
constexpr int kPolycomChannels = 25;

}  // namespace

TfrmMulticast::TfrmMulticast(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmMulticast"), kTexts, args) {
  oldgroupname = Arg("oldgroupname");
  // An absent id becomes 0, which is what an add has.
  multicastid = args.value(QStringLiteral("multicastid"), 0).toInt();
  auto* v = new QVBoxLayout(Body());
  v->setContentsMargins(0, 0, 0, 0);
  auto labelled = [&](QLabel*& label, const char* labelName, QLineEdit*& edit, const char* editName) {
    label = new QLabel(Body());
    label->setObjectName(QLatin1String(labelName));
    edit = new QLineEdit(Body());
    edit->setObjectName(QLatin1String(editName));
    label->setBuddy(edit);
    v->addWidget(label);
    v->addWidget(edit);
  };
  labelled(lblName, "lblName", teName, "teName");
  labelled(lblIP, "lblIP", teIP, "teIP");
  labelled(lblPort, "lblPort", tePort, "tePort");
  labelled(lblInterfaceIP, "lblInterfaceIP", teInterfaceIP, "teInterfaceIP");
  labelled(lblTTL, "lblTTL", teTTL, "teTTL");
  for (QLineEdit* e : {tePort, teTTL}) e->setMaximumWidth(100);

  grpMulticastType = new QGroupBox(Body());
  grpMulticastType->setObjectName(QStringLiteral("grpMulticastType"));
  auto* g = new QVBoxLayout(grpMulticastType);
  rbMTStandard = new QRadioButton(grpMulticastType);
  rbMTStandard->setObjectName(QStringLiteral("rbMTStandard"));
  rbMTPolycom = new QRadioButton(grpMulticastType);
  rbMTPolycom->setObjectName(QStringLiteral("rbMTPolycom"));
  g->addWidget(rbMTStandard);
  g->addWidget(rbMTPolycom);
  auto* channel = new QHBoxLayout;
  lblPolycomChannel = new QLabel(grpMulticastType);
  lblPolycomChannel->setObjectName(QStringLiteral("lblPolycomChannel"));
  cbPolycomChannel = new QComboBox(grpMulticastType);
  cbPolycomChannel->setObjectName(QStringLiteral("cbPolycomChannel"));
  // Channels count from 1 and indexes from 0, so channel 7 is index 6. Reading and sending both
  // depend on this offset.
  for (int i = 1; i <= kPolycomChannels; ++i) cbPolycomChannel->addItem(QString::number(i));
  cbPolycomChannel->setCurrentIndex(0);
  // Matches the Standard type ticked below. That tick happens before the signals are connected, so
  // no handler would turn the box off.
  cbPolycomChannel->setEnabled(false);
  lblPolycomChannel->setBuddy(cbPolycomChannel);
  channel->addSpacing(20);
  channel->addWidget(lblPolycomChannel);
  channel->addWidget(cbPolycomChannel);
  channel->addStretch(1);
  g->addLayout(channel);
  v->addWidget(grpMulticastType);
  rbMTStandard->setChecked(true);
  // Toggled on rather than clicked, so that an assistive toggle action
  // selects the type as a click does.
  connect(rbMTPolycom, &QRadioButton::toggled, this, [this](bool on) {
    if (on) rbMTPolycomClick();
  });
  connect(rbMTStandard, &QRadioButton::toggled, this, [this](bool on) {
    if (on) rbMTStandardClick();
  });

  UpdateStrings();
  adjustSize();
  PlaceCentred();
}

void TfrmMulticast::UpdateStrings() {
  // Until the dialog is shown an edit has the add caption too, and FirstShow sets the edit caption
  // itself. The test on shown keeps that caption when the texts are set again later.
  setWindowTitle(Text(shown && !openadd ? "CaptionEdit" : "Caption"));
  lblName->setText(Text("lblName") + QLatin1Char(' ') + QString::fromStdString(gProgramName) + QLatin1Char(')'));
  for (QLabel* l : {lblIP, lblPort, lblInterfaceIP, lblTTL, lblPolycomChannel}) l->setText(Text(l->objectName().toStdString()));
  grpMulticastType->setTitle(Text("grpMulticastType"));
  for (QRadioButton* r : {rbMTStandard, rbMTPolycom}) r->setText(Text(r->objectName().toStdString()));
}

// Turning the box off or on keeps its selected channel, so going to Standard and back finds the
// same channel again.
void TfrmMulticast::rbMTPolycomClick() { cbPolycomChannel->setEnabled(true); }

void TfrmMulticast::rbMTStandardClick() { cbPolycomChannel->setEnabled(false); }

void TfrmMulticast::FirstShow() {
  if (openadd) return;
  setWindowTitle(Text("CaptionEdit"));
  FillForEdit();
  // Must follow the fill: these values are the starting point against which the operator's own
  // changes are told apart.
  RememberFilled();
}

void TfrmMulticast::FillForEdit() {
  // The group's name as stored now, a console may have renamed it: the list
  // names each group beside its id.
  const std::string list = Send(BuildRequest("DEVICEMANAGER", "LISTMULTICASTGROUPS", std::nullopt));
  // A reply that does not match or reports an error leaves oldgroupname as it was, and so does a
  // list without this id. In each item attribute 3 is compared with the id as text, and attribute
  // 0 is the name.
  const TReplyReader groups(list, "DEVICEMANAGER", "LISTMULTICASTGROUPS");
  if (groups.Matches() && !groups.IsError())
    for (const TXmlElementView& g : groups.Items())
      if (g.Attr(3) == std::to_string(multicastid)) oldgroupname = QString::fromStdString(g.Attr(0));
  // Set before the details are read, so the name is shown even if that read fails.
  teName->setText(oldgroupname);
  const std::optional<std::vector<std::string>> item =
      ReadEditItem(*this,
                   Send(BuildRequest("DEVICEMANAGER", "GETMULTICASTGROUPID",
                                     TXmlAttrs{{"MULTICASTID", std::to_string(multicastid)}})),
                   "DEVICEMANAGER", "GETMULTICASTGROUPID");
  if (!item) return;
  // An item missing from a short reply reads as an empty string, so its field is cleared rather
  // than left alone.
  auto at = [&](std::size_t i) { return i < item->size() ? QString::fromStdString((*item)[i]) : QString(); };
  teIP->setText(at(0));
  tePort->setText(at(1));
  teInterfaceIP->setText(at(2));
  teTTL->setText(at(3));
  // Items 0 to 3 are address, port, interface and TTL, 4 is the type and 5 the channel. The
  // channel is used only when the type is Polycom.
  const std::optional<long long> channel = WholeNumber(at(5));
  // The type "1" means Polycom, as it does when sent; another value or none means Standard. With
  // type "1", channel "7" selects index 6, while "0" or "30" leaves the selection as it was.
  if (at(4) == QLatin1String("1")) {
    rbMTPolycom->setChecked(true);
    if (channel && *channel >= 1 && *channel <= kPolycomChannels) cbPolycomChannel->setCurrentIndex(int(*channel) - 1);
    // Set directly, because toggled is not emitted when a refill finds the radio already ticked.
    cbPolycomChannel->setEnabled(true);
  } else {
    rbMTStandard->setChecked(true);
    cbPolycomChannel->setEnabled(false);
  }
}

void TfrmMulticast::Frame11CustomAdvGlowButton1Click() {
  // The record as it is now, with this operator's own changes.
  if (!openadd && !RefillKeepingOwnChanges([this] { FillForEdit(); })) return;
  // The name is left out, so its spaces are kept.
  TrimFields({teIP, tePort, teInterfaceIP, teTTL});
  if (tePort->text().isEmpty()) return Warn(Text("strcnwmulticastport"), tePort);
  if (!IsPort(tePort->text())) return Warn(Text("strcnwmulticastportvalue"), tePort);
  if (!MulticastTTLAllowed(teTTL->text())) return Warn(Text("strcnwmulticastttl"), teTTL);
  // Both addresses are used as addresses (the group sent to, the interface
  // it leaves by): a text that is none would be stored and fail at the bell.
  if (!IsIPv4Address(teIP->text())) return Warn(Text("strcnwentermulticastaddress"), teIP);
  if (!IsIPv4Address(teInterfaceIP->text())) return Warn(Text("strcnwenterinterface"), teInterfaceIP);
  if (teName->text().isEmpty()) return Warn(Text("strcnwgroupname"), teName);
  // Applies to adds and edits alike, and comes last, after the addresses have passed.
  if (NameHasQuote(teName->text())) return Warn(Text("strcnwquotenotallowed"), teName);
  const bool polycom = rbMTPolycom->isChecked();
  const std::string type = polycom ? "1" : "0";
  // Turns the index back into a channel: index 6 goes as "7". A Standard group sends "0" whatever
  // the box shows.
  const std::string channel = polycom ? std::to_string(cbPolycomChannel->currentIndex() + 1) : "0";
  TXmlAttrs params;
  if (openadd) {
    params.emplace_back("MULTICASTNAME", teName->text().toStdString());
  } else {
    // The refill above may have replaced this with a name given at another console, so the edit
    // still finds its group.
    params.emplace_back("OLDMULTICASTNAME", oldgroupname.toStdString());
    params.emplace_back("NEWMULTICASTNAME", teName->text().toStdString());
  }
  params.emplace_back("IPADDRESS", teIP->text().toStdString());
  params.emplace_back("INTERFACEIP", teInterfaceIP->text().toStdString());
  params.emplace_back("MULTICASTPORT", tePort->text().toStdString());
  params.emplace_back("TTL", teTTL->text().toStdString());
  params.emplace_back("MULTICASTTYPE", type);
  params.emplace_back("POLYCOMCHANNEL", channel);
  // A failed send leaves the dialog open for another try, with the grid untouched.
  if (!SendChecked("DEVICEMANAGER", openadd ? "ADDMULTICASTGROUP" : "EDITMULTICASTGROUP", params)) return;
  View().ReloadGrid(TDeviceGrid::MultiCast);
  accept();
}
