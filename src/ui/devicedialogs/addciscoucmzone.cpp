/*
 * Builds a form of six text fields for one Cisco group, fills it from the server when a group is
 * edited, and sends it back as an add or an edit. FirstShow fills the form once and then has the
 * filled values remembered. The confirm handler refills an edit, checks the fields in turn and
 * stops at the first one refused. Throughout an edit oldzonename is the key: it names the record
 * to read and the record to change, while the name field holds the new name.
 */
#include "ui/devicedialogs/addciscoucmzone.h"

#include <QGridLayout>

#include "ui/devicedialogs/devicefieldchecks.h"
#include "ui/devicedialogs/deviceeditreply.h"
#include "ui/services/commandsender.h"

namespace {

// A label's key is its object name, which is how UpdateStrings finds the text; a key and its
// widget must be renamed together.
const TTextTable kTexts = {
    {"Caption", "Add Cisco UCM Group"},
    {"CaptionEdit", "Edit Cisco UCM Group"},
    {"lblCiscoZoneName", "Name:"},
    {"lblMulticastAddress", "Multicast Address:"},
    {"lblInterface", "Interface:"},
    {"lblTTL", "TTL:"},
    {"lblMulticastPort", "Multicast Port:"},
    {"lblVolume", "Volume:"},
    {"lblVolumeRange", "(0-100%)"},
    {"strcnwciscozone", "Please enter a name for the Cisco zone"},
    {"strcnwciscovolume", "Please enter a volume level"},
    {"strcnwciscovolumevalue", "Invalid volume level.  Should be between 0 and 100"},
    {"strcnwdevicenolongerexists", "The Cisco group no longer exists."},
};

}  // namespace

TfrmAddCiscoZone::TfrmAddCiscoZone(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmAddCiscoZone"), kTexts, args) {
  oldzonename = Arg("oldzonename");
  auto* grid = new QGridLayout(Body());
  grid->setContentsMargins(0, 0, 0, 0);
  int row = 0;
  // Creates one label and field pair, stores both in the members passed by reference, and moves on
  // a row. A narrow field takes column 1 alone, which leaves column 2 free beside it; a wide one
  // spans both.
  auto labelled = [&](QLabel*& label, const char* labelName, QLineEdit*& edit, const char* editName, bool narrow) {
    label = new QLabel(Body());
    label->setObjectName(QLatin1String(labelName));
    edit = new QLineEdit(Body());
    edit->setObjectName(QLatin1String(editName));
    label->setBuddy(edit);
    grid->addWidget(label, row, 0);
    if (narrow) {
      edit->setMaximumWidth(80);
      grid->addWidget(edit, row, 1, Qt::AlignLeft);
    } else {
      edit->setMinimumWidth(180);
      grid->addWidget(edit, row, 1, 1, 2);
    }
    ++row;
  };
  labelled(lblCiscoZoneName, "lblCiscoZoneName", teCiscoZoneName, "teCiscoZoneName", false);
  labelled(lblMulticastAddress, "lblMulticastAddress", teMulticastAddress, "teMulticastAddress", false);
  labelled(lblInterface, "lblInterface", teInterface, "teInterface", false);
  labelled(lblTTL, "lblTTL", teTTL, "teTTL", true);
  labelled(lblMulticastPort, "lblMulticastPort", teMulticastPort, "teMulticastPort", true);
  labelled(lblVolume, "lblVolume", teVolume, "teVolume", true);
  lblVolumeRange = new QLabel(Body());
  lblVolumeRange->setObjectName(QStringLiteral("lblVolumeRange"));
  // The last call has already advanced row: six fields leave it at 6, so row - 1 is 5, the
  // volume's row.
  grid->addWidget(lblVolumeRange, row - 1, 2);
  grid->setColumnStretch(2, 1);
  // The labels must exist by now, and their texts must be set before adjustSize measures the
  // dialog.
  UpdateStrings();
  adjustSize();
  PlaceCentred();
}

void TfrmAddCiscoZone::UpdateStrings() {
  setWindowTitle(Text(openadd ? "Caption" : "CaptionEdit"));
  for (QLabel* l : {lblCiscoZoneName, lblMulticastAddress, lblInterface, lblTTL, lblMulticastPort, lblVolume,
                    lblVolumeRange})
    l->setText(Text(l->objectName().toStdString()));
}

void TfrmAddCiscoZone::FirstShow() {
  if (openadd) return;
  FillForEdit();
  // Comes after the fill, so that the server's values are what is remembered and not the empty
  // fields.
  RememberFilled();
}

void TfrmAddCiscoZone::FillForEdit() {
  // The reply carries no name, so it comes from the key the dialog was opened with, and shows even
  // when the read yields nothing.
  teCiscoZoneName->setText(oldzonename);
  const std::optional<std::vector<std::string>> item = ReadEditItem(
      *this, Send(BuildRequest("DEVICEMANAGER", "GETCISCOZONE", TXmlAttrs{{"NAME", oldzonename.toStdString()}})),
      "DEVICEMANAGER", "GETCISCOZONE");
  if (!item) return;
  // This is the order of the reply, not of the form: the port comes second here but fifth on
  // screen. A short reply leaves the remaining fields as they were: three items fill address, port
  // and interface.
  QLineEdit* fields[] = {teMulticastAddress, teMulticastPort, teInterface, teTTL, teVolume};
  for (std::size_t i = 0; i < std::size(fields) && i < item->size(); ++i)
    fields[i]->setText(QString::fromStdString((*item)[i]));
}

void TfrmAddCiscoZone::Frame11CustomAdvGlowButton1Click() {
  // The record as it is now, with this operator's own changes.
  if (!openadd && !RefillKeepingOwnChanges([this] { FillForEdit(); })) return;
  // The name is not in this list, so it is checked and sent exactly as typed.
  TrimFields({teMulticastAddress, teMulticastPort, teInterface, teTTL, teVolume});
  if (teCiscoZoneName->text().isEmpty()) return Warn(Text("strcnwciscozone"), teCiscoZoneName);
  // The phones are told to listen on the address, and the server sends from
  // the interface: each must be an address.
  if (!IsIPv4Address(teMulticastAddress->text())) return Warn(Text("strcnwmulticast"), teMulticastAddress);
  if (teMulticastPort->text().isEmpty()) return Warn(Text("strcnwmulticastport"), teMulticastPort);
  if (!IsIPv4Address(teInterface->text())) return Warn(Text("strcnwinterfaceip"), teInterface);
  if (!MulticastTTLAllowed(teTTL->text())) return Warn(Text("strcnwmulticastttl"), teTTL);
  // Text that is no number gets the same message as an empty port; a number outside the range,
  // such as 70000, gets the range message below.
  if (!WholeNumber(teMulticastPort->text())) return Warn(Text("strcnwmulticastport"), teMulticastPort);
  if (!IsPort(teMulticastPort->text())) return Warn(Text("strcnwmulticastportvalue"), teMulticastPort);
  if (teVolume->text().isEmpty()) return Warn(Text("strcnwciscovolume"), teVolume);
  if (!WholeNumberIn(teVolume->text(), 0, 100)) return Warn(Text("strcnwciscovolumevalue"), teVolume);
  TXmlAttrs params;
  if (openadd) {
    params.emplace_back("NAME", teCiscoZoneName->text().toStdString());
  } else {
    // An edit sends both names even when they are equal; the old one finds the record.
    params.emplace_back("OLDZONENAME", oldzonename.toStdString());
    params.emplace_back("NEWZONENAME", teCiscoZoneName->text().toStdString());
  }
  params.emplace_back("MULTICASTADDRESS", teMulticastAddress->text().toStdString());
  params.emplace_back("MULTICASTPORT", teMulticastPort->text().toStdString());
  params.emplace_back("INTERFACE", teInterface->text().toStdString());
  params.emplace_back("TTL", teTTL->text().toStdString());
  // The range check above has refused text that is no number, so the optional holds a value here.
  params.emplace_back("VOLUME", std::to_string(*WholeNumber(teVolume->text())));
  // On failure the dialog stays open with its entries, and the grid is not reloaded.
  if (!SendChecked("DEVICEMANAGER", openadd ? "ADDCISCOZONE" : "EDITCISCOZONE", params)) return;
  View().ReloadGrid(TDeviceGrid::CiscoZone);
  accept();
}
