/*
 * Turns a GET reply into the attribute list of its CLIENT item, or into nullopt with a warning and
 * a delayed close when a matching reply holds no such item.
 */
#include "ui/devicedialogs/deviceeditreply.h"

#include "ui/devicedialogs/devicedialog.h"
#include "ui/services/commandsender.h"

std::optional<std::vector<std::string>> ReadEditItem(TDeviceDialog& dialog, std::string_view reply,
                                                     std::string_view object, std::string_view command) {
  const TReplyReader reader(reply, object, command);
  // A reply that answers some other request must not close the dialog.
  if (!reader.Matches()) return std::nullopt;
  if (const std::optional<TXmlElementView> item = reader.Item("CLIENT")) {
    std::vector<std::string> attrs;
    for (std::size_t i = 0; i < item->AttrCount(); ++i) attrs.push_back(item->Attr(i));
    return attrs;
  }
  dialog.Warn(reader.IsError() ? QString::fromStdString(reader.ErrorText())
                               : dialog.Text("strcnwdevicenolongerexists", "The device no longer exists."));
  dialog.CloseLater();
  return std::nullopt;
}
