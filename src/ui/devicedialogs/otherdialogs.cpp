/*
 * Registers the makers of the device dialogs outside the SIP family, each under the name the
 * lookup asks for, so the caller needs no dialog's header.
 */
#include "ui/devicedialogs/addbarix.h"
#include "ui/devicedialogs/addciscoucmphone.h"
#include "ui/devicedialogs/addciscoucmzone.h"
#include "ui/devicedialogs/addmulticast.h"
#include "ui/devicedialogs/addusbdevice.h"
#include "ui/devicedialogs/advancedbarix.h"
#include "ui/devicedialogs/assignciscozone.h"
#include "ui/devicedialogs/devicedialogs.h"

namespace {

// T needs a constructor taking the view and the arguments. Every call makes a fresh dialog with a
// view of its own, and the caller owns the result.
template <class T>
TDeviceDialogMaker Maker() {
  return [](TfrmDeviceManager& owner, const QVariantMap& args) -> QDialog* {
    return new T(DeviceManagerView(owner), args);
  };
}

}  // namespace

void AddOtherDeviceDialogs(void (*add)(const QString&, TDeviceDialogMaker)) {
  add(QStringLiteral("frmMulticast"), Maker<TfrmMulticast>());
  add(QStringLiteral("frmAddBarix"), Maker<TfrmAddBarix>());
  add(QStringLiteral("frmBarixAdvanced"), Maker<TfrmBarixAdvanced>());
  add(QStringLiteral("frmAddUSBDevice"), Maker<TfrmAddUSBDevice>());
  add(QStringLiteral("frmAddCiscoPhone"), Maker<TfrmAddCiscoPhone>());
  add(QStringLiteral("frmAddCiscoZone"), Maker<TfrmAddCiscoZone>());
  add(QStringLiteral("frmAssignCiscoZone"), Maker<TfrmAssignCiscoZone>());
}
