/*
 * Adds a Cisco UCM phone or edits an existing one, including whether it plays at its zone's volume
 * or at one of its own. For an edit, FirstShow fetches the phone's record by its old name and
 * fills the fields through FillForEdit. The same fill runs again on saving, so the operator's
 * changes are laid over the current record. The button handler then checks the fields, sends one
 * request and closes the dialog if it succeeds.
 */
#include "ui/devicedialogs/addciscoucmphone.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/devicedialogs/devicefieldchecks.h"
#include "ui/devicedialogs/deviceeditreply.h"
#include "ui/services/commandsender.h"

namespace {

const TTextTable kTexts = {
    {"Caption", "Add Cisco UCM Phone"},
    {"CaptionEdit", "Edit Cisco UCM Phone"},
    {"lblCiscoName", "Name:"},
    {"lblCiscoExtension", "Extension:"},
    {"lblCiscoIP", "IP/Host Name:"},
    {"lblCiscoUsername", "User Name:"},
    {"lblCiscoPassword", "Password:"},
    {"grpVolume", "Volume"},
    {"rbUseZoneVolume", "Use Zone Volume"},
    {"rbUsePhoneVolume", "Set Phone Volume"},
    {"lblVolume", "Volume:"},
    {"lblVolumeRange", "(0-100%)"},
    {"strcnwphonename", "Please enter a name for the phone"},
    {"strcnwphoneextension", "Please enter an extension number"},
    {"strcnwphoneip", "Please enter the phone's IP address host and host name"},
    {"strcnwphonevolume", "Please enter the phone's volume level"},
    {"strcnwvolumelevel", "Invalid volume level.  Should be number between 0 and 100"},
    {"strcnwdevicenolongerexists", "The phone no longer exists."},
};

}  // namespace

TfrmAddCiscoPhone::TfrmAddCiscoPhone(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmAddCiscoPhone"), kTexts, args) {
  // The name the phone is stored under: it fetches the record and goes out as OLDNAME, so it must
  // stay as it was even when the operator types a new name.
  oldname = Arg("oldname");
  auto* v = new QVBoxLayout(Body());
  v->setContentsMargins(0, 0, 0, 0);
  auto* grid = new QGridLayout;
  int row = 0;
  // Adds one label and edit pair as the next grid row. The label's object name is also its key in
  // kTexts, because UpdateStrings looks the text up by it.
  auto labelled = [&](QLabel*& label, const char* labelName, QLineEdit*& edit, const char* editName) {
    label = new QLabel(Body());
    label->setObjectName(QLatin1String(labelName));
    edit = new QLineEdit(Body());
    edit->setObjectName(QLatin1String(editName));
    edit->setMinimumWidth(180);
    label->setBuddy(edit);
    grid->addWidget(label, row, 0);
    grid->addWidget(edit, row, 1);
    ++row;
  };
  labelled(lblCiscoName, "lblCiscoName", teCiscoName, "teCiscoName");
  labelled(lblCiscoExtension, "lblCiscoExtension", teCiscoExtension, "teCiscoExtension");
  labelled(lblCiscoIP, "lblCiscoIP", teCiscoIP, "teCiscoIP");
  // Kept whatever the authentication mode: the program's own answerer, too,
  // authorises a push only with the phone's stored user name and password.
  labelled(lblCiscoUsername, "lblCiscoUsername", teCiscoUsername, "teCiscoUsername");
  labelled(lblCiscoPassword, "lblCiscoPassword", teCiscoPassword, "teCiscoPassword");
  teCiscoPassword->setEchoMode(QLineEdit::Password);
  v->addLayout(grid);

  grpVolume = new QGroupBox(Body());
  grpVolume->setObjectName(QStringLiteral("grpVolume"));
  auto* g = new QVBoxLayout(grpVolume);
  rbUseZoneVolume = new QRadioButton(grpVolume);
  rbUseZoneVolume->setObjectName(QStringLiteral("rbUseZoneVolume"));
  rbUsePhoneVolume = new QRadioButton(grpVolume);
  rbUsePhoneVolume->setObjectName(QStringLiteral("rbUsePhoneVolume"));
  g->addWidget(rbUseZoneVolume);
  g->addWidget(rbUsePhoneVolume);
  auto* volume = new QHBoxLayout;
  lblVolume = new QLabel(grpVolume);
  lblVolume->setObjectName(QStringLiteral("lblVolume"));
  teVolume = new QLineEdit(grpVolume);
  teVolume->setObjectName(QStringLiteral("teVolume"));
  teVolume->setMaximumWidth(60);
  lblVolume->setBuddy(teVolume);
  lblVolumeRange = new QLabel(grpVolume);
  lblVolumeRange->setObjectName(QStringLiteral("lblVolumeRange"));
  volume->addSpacing(20);
  volume->addWidget(lblVolume);
  volume->addWidget(teVolume);
  volume->addWidget(lblVolumeRange);
  volume->addStretch(1);
  g->addLayout(volume);
  v->addWidget(grpVolume);
  rbUseZoneVolume->setChecked(true);
  // Set by hand because the toggled handlers are connected only below, so checking the button
  // above does not reach them.
  teVolume->setEnabled(false);
  // Toggled on rather than clicked, so that an assistive toggle action
  // chooses the volume as a click does.
  connect(rbUsePhoneVolume, &QRadioButton::toggled, this, [this](bool on) {
    // Switching between the two buttons emits toggled twice, once for the one going off and once
    // for the one coming on; only the latter may act.
    if (on) rbUsePhoneVolumeClick();
  });
  connect(rbUseZoneVolume, &QRadioButton::toggled, this, [this](bool on) {
    if (on) rbUseZoneVolumeClick();
  });

  UpdateStrings();
  adjustSize();
  PlaceCentred();
}

void TfrmAddCiscoPhone::UpdateStrings() {
  setWindowTitle(Text(openadd ? "Caption" : "CaptionEdit"));
  // Each object name must have an entry of the same name in kTexts, so renaming a widget means
  // renaming its text as well.
  for (QLabel* l : {lblCiscoName, lblCiscoExtension, lblCiscoIP, lblCiscoUsername, lblCiscoPassword, lblVolume,
                    lblVolumeRange})
    l->setText(Text(l->objectName().toStdString()));
  grpVolume->setTitle(Text("grpVolume"));
  for (QRadioButton* r : {rbUseZoneVolume, rbUsePhoneVolume}) r->setText(Text(r->objectName().toStdString()));
}

void TfrmAddCiscoPhone::rbUsePhoneVolumeClick() { teVolume->setEnabled(true); }

// Only disables the edit and leaves its number in place, so it is still there if the operator
// switches back to the phone's own volume.
void TfrmAddCiscoPhone::rbUseZoneVolumeClick() { teVolume->setEnabled(false); }

void TfrmAddCiscoPhone::FirstShow() {
  if (openadd) return;
  FillForEdit();
  // Must follow the fill, so that what is remembered is the record as loaded and not the empty
  // form.
  RememberFilled();
}

// Runs on first show and again on each save of an edit, so it must set the fields from the record
// whatever they hold by then. Without a record it returns with only the name set.
void TfrmAddCiscoPhone::FillForEdit() {
  teCiscoName->setText(oldname);
  const std::optional<std::vector<std::string>> item =
      ReadEditItem(*this, Send(BuildRequest("DEVICEMANAGER", "GETCISCOPHONE", TXmlAttrs{{"NAME", oldname.toStdString()}})),
                   "DEVICEMANAGER", "GETCISCOPHONE");
  if (!item) return;
  // The reply is read by position: extension, address, user name, password, volume. A reply that
  // is too short gives empty text for the missing items instead of reading past the end.
  auto at = [&](std::size_t i) { return i < item->size() ? QString::fromStdString((*item)[i]) : QString(); };
  teCiscoExtension->setText(at(0));
  teCiscoIP->setText(at(1));
  teCiscoUsername->setText(at(2));
  // The server hands out no password: left empty, the stored one stays.
  teCiscoPassword->setText(at(3));
  const std::optional<long long> volume = WholeNumber(at(4));
  // Without a readable number the volume choice stays as it is.
  if (!volume) return;
  // -1 stands for the zone's volume, the same value the save sends for that choice. Any other
  // number selects the phone's own volume and is shown unchecked: 150 would appear here, but the
  // save would refuse it.
  if (*volume == -1) {
    rbUseZoneVolume->setChecked(true);
    teVolume->clear();
    // Set here as well as in the click handler, because checking a button that is already checked
    // emits no toggled signal.
    teVolume->setEnabled(false);
  } else {
    rbUsePhoneVolume->setChecked(true);
    teVolume->setText(QString::number(*volume));
    teVolume->setEnabled(true);
  }
}

// An edit first refreshes the form from the server and stops if that fails. The checks come after
// it, so they see the merged values that will be sent. Each failed check warns on its own field
// and sends nothing.
void TfrmAddCiscoPhone::Frame11CustomAdvGlowButton1Click() {
  // The record as it is now, with this operator's own changes.
  if (!openadd && !RefillKeepingOwnChanges([this] { FillForEdit(); })) return;
  TrimFields({teCiscoIP, teVolume});
  if (teCiscoName->text().isEmpty()) return Warn(Text("strcnwphonename"), teCiscoName);
  if (teCiscoExtension->text().isEmpty()) return Warn(Text("strcnwphoneextension"), teCiscoExtension);
  if (!IsAddressOrHostNameAndPort(teCiscoIP->text())) return Warn(Text("strcnwphoneip"), teCiscoIP);
  // Stays -1 unless the phone's own volume is chosen, so a number left in the disabled edit is
  // neither checked nor sent.
  long long volume = -1;
  if (rbUsePhoneVolume->isChecked()) {
    if (teVolume->text().isEmpty()) return Warn(Text("strcnwphonevolume"), teVolume);
    // Both ends are allowed: 0 and 100 pass, 101 is refused.
    if (!WholeNumberIn(teVolume->text(), 0, 100)) return Warn(Text("strcnwvolumelevel"), teVolume);
    volume = *WholeNumber(teVolume->text());
  }
  TXmlAttrs params;
  if (openadd) {
    params.emplace_back("NAME", teCiscoName->text().toStdString());
  } else {
    // An edit may rename the phone, so the old name tells which record is meant and the new one
    // what to call it; they are equal when the name was not touched.
    params.emplace_back("OLDNAME", oldname.toStdString());
    params.emplace_back("NEWNAME", teCiscoName->text().toStdString());
  }
  params.emplace_back("EXTENSION", teCiscoExtension->text().toStdString());
  params.emplace_back("IPADDRESS", teCiscoIP->text().toStdString());
  params.emplace_back("USERNAME", teCiscoUsername->text().toStdString());
  params.emplace_back("PASSWORD", teCiscoPassword->text().toStdString());
  params.emplace_back("VOLUME", std::to_string(volume));
  // On failure the dialog stays open with its entries, so the operator can correct them and try
  // again.
  if (!SendChecked("DEVICEMANAGER", openadd ? "ADDCISCOPHONE" : "EDITCISCOPHONE", params)) return;
  View().ReloadGrid(TDeviceGrid::CiscoPhone);
  accept();
}
