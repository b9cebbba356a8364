/*
 * Looks dialogs up by name in one shared table that the first lookup fills, once even with several
 * threads; a name added twice keeps the later maker.
 */
#include "ui/devicedialogs/devicedialogs.h"

#include <map>
#include <mutex>

namespace {

std::map<QString, TDeviceDialogMaker>& Makers() {
  static std::map<QString, TDeviceDialogMaker> makers;
  return makers;
}

void AddMaker(const QString& name, TDeviceDialogMaker maker) { Makers()[name] = std::move(maker); }

}  // namespace

TDeviceDialogMaker FindDeviceDialog(const QString& name) {
  static std::once_flag filled;
  std::call_once(filled, [] {
    AddSipDeviceDialogs(&AddMaker);
    AddOtherDeviceDialogs(&AddMaker);
  });
  auto it = Makers().find(name);
  return it == Makers().end() ? TDeviceDialogMaker() : it->second;
}
