/*
 * Edits a USB relay controller's serial number and relay count from values handed over in the
 * arguments; nothing is read from the server. The constructor fills the fields for an add and an
 * edit alike, then hides the device id for an add. Confirming sends the fields, and the grid
 * reloads only if the server takes them.
 */
#include "ui/devicedialogs/addusbdevice.h"

#include <QVBoxLayout>

namespace {

const TTextTable kTexts = {
    {"Caption", "Add USB Relay Device"},
    {"lblDeviceID", "Device ID:"},
    {"lblSerialNumber", "Serial Number:"},
    {"lblRelayCount", "Number of relays:"},
    {"strcnwenterserial", "Please enter a serial number."},
    {"strcneditusbrelay", "Edit USB Relay Device"},
};

// Limits typing, and also cuts a longer serial number set from the arguments.
constexpr int kSerialLength = 10;

}  // namespace

TfrmAddUSBDevice::TfrmAddUSBDevice(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args)
    : TDeviceDialog(std::move(view), QStringLiteral("frmAddUSBDevice"), kTexts, args) {
  auto* v = new QVBoxLayout(Body());
  v->setContentsMargins(0, 0, 0, 0);
  auto label = [&](const char* name) {
    auto* l = new QLabel(Body());
    l->setObjectName(QLatin1String(name));
    v->addWidget(l);
    return l;
  };
  lblDeviceID = label("lblDeviceID");
  teDeviceID = new QLineEdit(Body());
  teDeviceID->setObjectName(QStringLiteral("teDeviceID"));
  // The id is shown but cannot be changed; an edit still reads it from here to name the
  // controller.
  teDeviceID->setEnabled(false);
  v->addWidget(teDeviceID);
  lblSerialNumber = label("lblSerialNumber");
  teSerialNumber = new QLineEdit(Body());
  teSerialNumber->setObjectName(QStringLiteral("teSerialNumber"));
  teSerialNumber->setMaxLength(kSerialLength);
  v->addWidget(teSerialNumber);
  lblRelayCount = label("lblRelayCount");
  cbRelayCount = new QComboBox(Body());
  cbRelayCount->setObjectName(QStringLiteral("cbRelayCount"));
  // The order is part of the arguments' contract: index 0 is four relays, index 1 is eight.
  cbRelayCount->addItems({QStringLiteral("4"), QStringLiteral("8")});
  v->addWidget(cbRelayCount);
  v->addStretch(1);
  lblDeviceID->setBuddy(teDeviceID);
  lblSerialNumber->setBuddy(teSerialNumber);
  lblRelayCount->setBuddy(cbRelayCount);
  for (QWidget* w : {static_cast<QWidget*>(teDeviceID), static_cast<QWidget*>(teSerialNumber),
                     static_cast<QWidget*>(cbRelayCount)})
    w->setMinimumWidth(200);

  teDeviceID->setText(Arg("teDeviceID"));
  teSerialNumber->setText(Arg("teSerialNumber"));
  // An index other than 1, or none at all, selects four relays.
  cbRelayCount->setCurrentIndex(Args().value(QStringLiteral("cbRelayCount"), 0).toInt() == 1 ? 1 : 0);
  UpdateStrings();
  if (openadd) {
    // A new controller has no id yet.
    lblDeviceID->hide();
    teDeviceID->hide();
    adjustSize();
    // Only the height is fixed; the width is the one adjustSize has just found with the id row
    // hidden.
    resize(width(), kAddHeight);
  } else {
    adjustSize();
  }
  PlaceCentred();
}

void TfrmAddUSBDevice::UpdateStrings() {
  // openadd is already settled when the constructor calls this, so the caption is right from the
  // start.
  setWindowTitle(Text(openadd ? "Caption" : "strcneditusbrelay"));
  for (QLabel* l : {lblDeviceID, lblSerialNumber, lblRelayCount}) l->setText(Text(l->objectName().toStdString()));
}

void TfrmAddUSBDevice::Frame11CustomAdvGlowButton1Click() {
  if (teSerialNumber->text().isEmpty()) return Warn(Text("strcnwenterserial"), teSerialNumber);
  TXmlAttrs params;
  // An add sends no id, since the controller does not have one yet.
  if (!openadd) params.emplace_back("DEVICEID", teDeviceID->text().toStdString());
  params.emplace_back("SERIALNUMBER", teSerialNumber->text().toStdString());
  // The count itself is sent, not the index: index 1 goes as "8".
  params.emplace_back("RELAYCOUNT", cbRelayCount->currentText().toStdString());
  if (!SendChecked("DEVICEMANAGER", openadd ? "ADDUSBRELAYCONTROLLER" : "EDITUSBRELAYCONTROLLER", params)) return;
  View().ReloadGrid(TDeviceGrid::USBRelay);
  accept();
}
