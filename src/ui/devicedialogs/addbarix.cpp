/*
 * Builds a two-field form for a device's name and address and turns it into an add or an edit
 * request. The constructor fills the fields from the arguments, and FirstShow locks the name for
 * an edit. The button handler then checks the input, sends it and, on success, reloads the grid
 * before it closes the dialog.
 */
#include "ui/devicedialogs/addbarix.h"

#include <QVBoxLayout>

#include "core/globals.h"
#include "ui/devicedialogs/devicefieldchecks.h"

namespace {

const TTextTable kTexts = {
    {"Caption", "Add Barix Device"},
    {"CaptionEdit", "Edit Barix Device"},
    {"strcnwipaddress", "IP Address or Host Name"},
    {"strcnwenterdevicename", "Device Name: (Enter a name to identify device by for"},
    {"strcnwenteripaddresshost", "Please enter an IP address/host name."},
    {"strcnwenterdevicenamegen", "Please enter a name for the device."},
    {"strcnwaddiprelaydevice", "Add IP Relay Device"},
    {"strcnweditiprelaydevice", "Edit IP Relay Device"},
};

constexpr int kNameLength = 35;
constexpr int kAddressLength = 30;

// An edit as wide as (font size + 1) pixels per character it may hold.
void SizeFor(QLineEdit* edit, int characters) {
  const QFont f = edit->font();
  // pointSize is -1 for a font set in pixels, so the pixel size is used then. At size 9, a
  // 35-character edit becomes at least (9 + 1) * 35 = 350 pixels wide.
  const int size = f.pointSize() > 0 ? f.pointSize() : f.pixelSize();
  edit->setMaxLength(characters);
  edit->setMinimumWidth((size + 1) * characters);
}

}  // namespace

TfrmAddBarix::TfrmAddBarix(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmAddBarix"), kTexts, args) {
  auto* v = new QVBoxLayout(Body());
  v->setContentsMargins(0, 0, 0, 0);
  Label2 = new QLabel(Body());
  Label2->setObjectName(QStringLiteral("Label2"));
  teBarixName = new QLineEdit(Body());
  teBarixName->setObjectName(QStringLiteral("teBarixName"));
  Label1 = new QLabel(Body());
  Label1->setObjectName(QStringLiteral("Label1"));
  teBarixIP = new QLineEdit(Body());
  teBarixIP->setObjectName(QStringLiteral("teBarixIP"));
  SizeFor(teBarixName, kNameLength);
  SizeFor(teBarixIP, kAddressLength);
  Label2->setBuddy(teBarixName);
  Label1->setBuddy(teBarixIP);
  for (QWidget* w : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(teBarixName), static_cast<QWidget*>(Label1),
                     static_cast<QWidget*>(teBarixIP)})
    v->addWidget(w, 0, Qt::AlignLeft);
  teBarixName->setText(Arg("teBarixName"));
  teBarixIP->setText(Arg("teBarixIP"));
  // Read back from the edit, not from the argument, so it has been through the same length limit
  // as the text it is later compared with.
  oldaddress_ = teBarixIP->text();
  // The texts go in before adjustSize, so the dialog is measured with its real labels and then
  // centred at its final size.
  UpdateStrings();
  adjustSize();
  PlaceCentred();
}

void TfrmAddBarix::UpdateStrings() {
  setWindowTitle(Text(openadd ? "Caption" : "CaptionEdit"));
  Label1->setText(Text("strcnwipaddress"));
  // The stored text leaves its bracket open; the program name and the closing bracket are added
  // here.
  Label2->setText(Text("strcnwenterdevicename") + QLatin1Char(' ') + QString::fromStdString(gProgramName) +
                  QLatin1Char(')'));
}

void TfrmAddBarix::FirstShow() {
  // The name is the device's key.
  if (!openadd) teBarixName->setEnabled(false);
}

void TfrmAddBarix::Frame11CustomAdvGlowButton1Click() {
  TrimFields({teBarixIP});
  if (!IsAddressOrHostName(teBarixIP->text())) return Warn(Text("strcnwenteripaddresshost"), teBarixIP);
  if (teBarixName->text().isEmpty()) return Warn(Text("strcnwenterdevicenamegen"), teBarixName);
  // Checked for an add only, since an edit cannot change the name.
  if (openadd && NameHasQuote(teBarixName->text())) return Warn(Text("strcnwquotenotallowed"), teBarixName);
  // The server would refuse the unchanged address as taken by the device
  // itself.
  if (!openadd && teBarixIP->text() == oldaddress_) return accept();
  const TXmlAttrs params = {{"NAME", teBarixName->text().toStdString()}, {"IPADDRESS", teBarixIP->text().toStdString()}};
  // On failure the dialog stays open with what was typed, and the grid is not reloaded.
  if (!SendChecked("DEVICEMANAGER", openadd ? "ADDBARIXCLIENT" : "EDITBARIXCLIENT", params)) return;
  View().ReloadGrid(TDeviceGrid::Barix);
  accept();
}
