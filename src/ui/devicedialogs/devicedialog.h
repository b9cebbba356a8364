// What every add and edit dialog of the device manager shares: the OK/Cancel
// bar, add or edit with the old key from the opener, warnings at the
// dialog's own corner, and the check of the server's reply (an error status
// is shown and the dialog stays open for a correction). The dialogs reach
// the device manager only through TDeviceDialogView.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/xmlenvelope.h"
#include "ui/services/uiservices.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/shownvalues.h"
#include "ui/widgets/texts.h"

class QLineEdit;
class TfrmDeviceManager;

// The device manager's grids a dialog can have reloaded in full.
enum class TDeviceGrid { LocalSIP, AllowedSIP, THSIP, DestSIP, MultiCast, CiscoPhone, CiscoZone, Barix, USBRelay };

// The part of the device manager a dialog sees.
class TDeviceDialogView {
 public:
  virtual ~TDeviceDialogView() = default;
  virtual TUiServices& Services() = 0;
  // The parent of the dialogs.
  virtual QWidget* Window() = 0;
  // The main window's top-left corner on the screen (list warnings go there).
  virtual QPoint MainTopLeft() const = 0;
  // The device manager's frame on the screen, and the screen's size.
  virtual QRect Frame() const = 0;
  virtual QSize ScreenSize() const = 0;
  // The screen point of control's position (its left and top) taken in
  // anchor's own coordinates; both are the device manager's controls by
  // name. A null point when either is missing.
  virtual QPoint ScreenPointOf(const char* anchor, const char* control) const = 0;
  // Reads the grid's list anew and redraws it.
  virtual void ReloadGrid(TDeviceGrid grid) = 0;
  // The Barix page's transport radios: TCP allowed (MP3) enables the TCP
  // radio; otherwise UDP is ticked and TCP unticked and disabled.
  virtual void SetBarixTcpAllowed(bool allowed) = 0;
};

// The view of a device manager window.
std::unique_ptr<TDeviceDialogView> DeviceManagerView(TfrmDeviceManager& manager);

class TDeviceDialog : public QDialog {
  Q_OBJECT
 public:
  // name is the dialog's object name and its texts' window; args are the
  // opener's (openadd, the old key ...), also kept as the dialog's
  // properties of those names. The view lives as long as the dialog.
  TDeviceDialog(std::unique_ptr<TDeviceDialogView> view, const QString& name, const TTextTable& texts,
                const QVariantMap& args);

  // True to add a new device, false to edit the one the opener names.
  bool openadd = true;
  // The OK/Cancel bar under the body.
  TFrame1* Frame11 = nullptr;

  TDeviceDialogView& View() const { return *view_; }
  TUiServices& Services() const { return view_->Services(); }
  // An argument of the opener as text ("" when absent).
  QString Arg(const char* key) const;
  const QVariantMap& Args() const { return args_; }
  QString Text(std::string_view key, std::string_view fallback = {}) const { return texts_.Text(key, fallback); }

  // Reloads the dialog's texts; also run on a change of language.
  virtual void UpdateStrings() {}
  // OK: checks, sends, and closes with accept() when the server agrees.
  virtual void Frame11CustomAdvGlowButton1Click() = 0;
  // Cancel: closes, sends nothing.
  void Frame11CustomAdvGlowButton2Click() { reject(); }

  // OK's first step for the fields it checks (numbers, ports, addresses):
  // the white space around each text goes, so the field shows what is
  // checked and sent, as the device manager's pages read theirs.
  static void TrimFields(std::initializer_list<QLineEdit*> fields);
  // A warning box with OK at the dialog's top-left corner; with field, the
  // focus then goes to the field the warning is about.
  void Warn(const QString& text, QWidget* field = nullptr);
  std::string Send(const std::string& request);
  // Sends object's command; a reply to it with an error status is shown at
  // the dialog's corner and answers false. Every other reply is a success.
  bool SendChecked(std::string_view object, std::string_view command, const std::optional<TXmlAttrs>& params);
  // The same check for a reply already received.
  bool CheckReply(std::string_view reply, std::string_view object, std::string_view command);
  // An edit's first read: the attributes, by position, of the reply's item
  // element. A refusal (the device is gone) is shown and the dialog closes
  // once it shows; any other reply without the item answers nullopt and
  // leaves the dialog as it is.
  std::optional<std::vector<std::string>> ReadForEdit(std::string_view object, std::string_view command,
                                                      const std::optional<TXmlAttrs>& params,
                                                      std::string_view element);
  // Closes (rejected) once the event loop runs: the show may still be under
  // way, and a modal loop only ends from inside itself.
  void CloseLater();

  // An edit's fields as filled from the server: what OK compares with.
  void RememberFilled();
  // An edit's OK over the record as it is now: fill (the dialog's own
  // filling from the server) runs again, and the fields this operator
  // changed since the dialog was filled get their values back. A field left
  // alone thus keeps what a console changed meanwhile. False when the read
  // was refused (the record is gone): the refusal was shown and the dialog
  // closes, so OK stops there.
  [[nodiscard]] bool RefillKeepingOwnChanges(const std::function<void()>& fill);

 protected:
  // The area above the bar where the dialog puts its controls.
  QWidget* Body() const { return body_; }
  // The work of the first show (once; later shows do nothing).
  virtual void FirstShow() {}
  // The first cell of the row the dialog stored (its opener's grid makes
  // that row its current one); empty for a dialog that stores no row.
  virtual QString SavedKey() const { return {}; }

 public:
  // Closes as saved, leaving the saved row's key as the property
  // "savedkey" for the opener.
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

  // Placements over the device manager, for the dialog's current size.
  // Centred, 10 right.
  void PlaceCentred();
  // Centred across, 15 right and 120 below the manager's top.
  void PlaceBelowOwnerTop();
  // 25 left and 45 above the screen point of control's position in
  // anchor's coordinates (the device manager's buttons).
  void PlaceAtButton(const char* anchor, const char* control);

  bool shown = false;

 private:
  std::unique_ptr<TDeviceDialogView> view_;
  TShownValues filled_;
  // CloseLater was asked: the dialog is on its way out.
  bool closing_ = false;
  TUiTexts texts_;
  QVariantMap args_;
  QWidget* body_ = nullptr;
};
