/*
 * Carries a device dialog from construction to its result, and adapts the device manager's window
 * to the view the dialogs use. The constructor lays out body and bar and wires the buttons to
 * virtual handlers; the derived class then fills the body, and the first show settles Tab order
 * and focus. Requests go out through Send, and replies come back through CheckReply or
 * ReadForEdit. A refused read sets closing_, which RefillKeepingOwnChanges consults so that OK
 * does not send a record that is gone.
 */
#include "ui/devicedialogs/devicedialog.h"

#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "ui/devices/devicemanager.h"
#include "ui/main/mainwindow.h"
#include "ui/schedules/schedulewindows.h"
#include "ui/services/commandsender.h"
#include "ui/widgets/typedfields.h"
#include "ui/services/messageboxes.h"
#include "ui/widgets/accessiblenames.h"
#include "ui/widgets/focus.h"
#include "ui/widgets/placement.h"

namespace {

// Keeps only a reference, so the manager must outlive the view. The manager is also the Qt parent
// of the dialog that owns the view.
class TManagerView final : public TDeviceDialogView {
 public:
  explicit TManagerView(TfrmDeviceManager& manager) : manager_(manager) {}
  TUiServices& Services() override { return manager_.Services(); }
  QWidget* Window() override { return &manager_; }
  QPoint MainTopLeft() const override { return manager_.MainWindow().pos(); }
  QRect Frame() const override { return ScreenFrame(manager_); }
  QSize ScreenSize() const override { return ScreenSizeOf(manager_); }
  QPoint ScreenPointOf(const char* anchor, const char* control) const override {
    const QWidget* a = manager_.findChild<QWidget*>(QLatin1String(anchor));
    const QWidget* c = manager_.findChild<QWidget*>(QLatin1String(control));
    if (!a || !c) return {};
    // The control's position is relative to its own parent but is mapped as if it lay in the
    // anchor. With the anchor at screen point (100, 200) and the control at (30, 40), the result
    // is (130, 240).
    return a->mapToGlobal(c->pos());
  }
  void ReloadGrid(TDeviceGrid grid) override {
    // There is no default case, so a compiler that checks enum switches can point out a grid added
    // without a loader.
    switch (grid) {
      case TDeviceGrid::LocalSIP: return manager_.LoadLocalSIPListGrid(false);
      case TDeviceGrid::AllowedSIP: return manager_.LoadAllowedSIPListGrid(false);
      case TDeviceGrid::THSIP: return manager_.LoadTHSIPListGrid(false);
      case TDeviceGrid::DestSIP: return manager_.LoadDestSIPListGrid();
      case TDeviceGrid::MultiCast: return manager_.LoadMultiCastGrid();
      case TDeviceGrid::CiscoPhone: return manager_.LoadCiscoPhoneGrid(false);
      case TDeviceGrid::CiscoZone: return manager_.LoadCiscoZoneGrid(false);
      case TDeviceGrid::Barix: return manager_.LoadBarixGrid(false);
      case TDeviceGrid::USBRelay: return manager_.LoadUSBGrid(false);
    }
  }
  void SetBarixTcpAllowed(bool allowed) override {
    auto* tcp = manager_.findChild<QRadioButton*>(QStringLiteral("rbBarixTCP"));
    auto* udp = manager_.findChild<QRadioButton*>(QStringLiteral("rbBarixUDP"));
    if (!tcp || !udp) return;
    if (allowed) {
      // Only makes TCP selectable again; the present choice stays.
      tcp->setEnabled(true);
      return;
    }
    // UDP is ticked first because Qt ignores unticking the checked radio of an exclusive group;
    // TCP loses its tick when UDP gains it.
    udp->setChecked(true);
    tcp->setChecked(false);
    tcp->setEnabled(false);
  }

 private:
  TfrmDeviceManager& manager_;
};

}  // namespace

std::unique_ptr<TDeviceDialogView> DeviceManagerView(TfrmDeviceManager& manager) {
  return std::make_unique<TManagerView>(manager);
}

// The base class is initialised before the members, so view->Window() is read while view still
// owns the object, before it is moved into view_.
TDeviceDialog::TDeviceDialog(std::unique_ptr<TDeviceDialogView> view, const QString& name, const TTextTable& texts,
                             const QVariantMap& args)
    : QDialog(view->Window()), view_(std::move(view)), texts_(name.toStdString(), texts), args_(args) {
  setObjectName(name);
  setModal(true);
  // An opener that passes no openadd gets an add dialog.
  openadd = args_.value(QStringLiteral("openadd"), true).toBool();
  for (auto it = args_.begin(); it != args_.end(); ++it) setProperty(it.key().toUtf8().constData(), it.value());
  auto* outer = new QVBoxLayout(this);
  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("body"));
  outer->addWidget(body_, 1);
  Frame11 = new TFrame1(this);
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  // The handler is virtual and called at the click, when the derived object is complete, so its
  // override runs.
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this,
          [this] { Frame11CustomAdvGlowButton1Click(); });
  connect(Frame11->CustomAdvGlowButton2, &QPushButton::clicked, this,
          [this] { Frame11CustomAdvGlowButton2Click(); });
  // Covers later language changes only. The derived controls do not exist yet at this point, so a
  // derived constructor has to set its first texts itself. With this as context, the connection
  // ends with the dialog.
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, [this] { UpdateStrings(); });
}

QString TDeviceDialog::Arg(const char* key) const { return args_.value(QLatin1String(key)).toString(); }

void TDeviceDialog::accept() {
  // Set before the base call, which emits the finishing signals and ends a modal loop; the opener
  // may read the property from then on.
  setProperty("savedkey", SavedKey());
  QDialog::accept();
}

void TDeviceDialog::TrimFields(std::initializer_list<QLineEdit*> fields) {
  // Text that is already trimmed is not set again, as setText would move the cursor and drop the
  // selection and undo history.
  for (QLineEdit* f : fields)
    if (const QString trimmed = TrimBlanks(f->text()); trimmed != f->text()) f->setText(trimmed);
}

void TDeviceDialog::Warn(const QString& text, QWidget* field) {
  // The warning comes before the focus change, so the operator returns from the box to the field
  // in question.
  Services().boxes->Warning(this, text, frameGeometry().topLeft());
  FocusField(field);
}

std::string TDeviceDialog::Send(const std::string& request) { return Services().sender->Send(request); }

bool TDeviceDialog::SendChecked(std::string_view object, std::string_view command,
                                const std::optional<TXmlAttrs>& params) {
  return CheckReply(Send(BuildRequest(object, command, params)), object, command);
}

bool TDeviceDialog::CheckReply(std::string_view reply, std::string_view object, std::string_view command) {
  const TReplyReader reader(reply, object, command);
  if (!reader.IsError()) return true;
  Warn(QString::fromStdString(reader.ErrorText()));
  return false;
}

// Only a refusal closes the dialog. A caller that gets nullopt cannot tell the two cases apart
// from the result alone; closing_ is what records the refusal.
std::optional<std::vector<std::string>> TDeviceDialog::ReadForEdit(std::string_view object, std::string_view command,
                                                                   const std::optional<TXmlAttrs>& params,
                                                                   std::string_view element) {
  const TReplyReader reader(Send(BuildRequest(object, command, params)), object, command);
  if (reader.IsError()) {
    Warn(QString::fromStdString(reader.ErrorText()));
    CloseLater();
    return std::nullopt;
  }
  const std::optional<TXmlElementView> item = reader.Item(element);
  if (!item) return std::nullopt;
  std::vector<std::string> out;
  // The order of the attributes is kept and their names are dropped, so the third attribute is
  // out[2] and callers depend on the server's order.
  for (std::size_t i = 0; i < item->AttrCount(); ++i) out.push_back(item->Attr(i));
  return out;
}

void TDeviceDialog::CloseLater() {
  // Set at once, while the reject waits in the event queue, so code later in the same call can
  // already see that the dialog is going.
  closing_ = true;
  QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
}

void TDeviceDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (shown) return;
  // Set before the work below, so a show event arriving during FirstShow does not start it again.
  shown = true;
  BuddyCaptions(*body_);
  // The bar is built before the body, so it came first in Tab order and
  // took the focus: the operator had to pass OK and Cancel to reach what
  // the dialog asks for.
  QWidget* last = nullptr;
  // The focus chain is a ring, so the walk ends on coming back to the body. In the order body, OK,
  // Cancel, A, B it leaves last at B, and the calls below make it A, B, OK, Cancel. A body without
  // controls leaves the order alone.
  for (QWidget* w = body_->nextInFocusChain(); w && w != body_; w = w->nextInFocusChain())
    if (body_->isAncestorOf(w)) last = w;
  if (last) {
    setTabOrder(last, Frame11->CustomAdvGlowButton1);
    setTabOrder(Frame11->CustomAdvGlowButton1, Frame11->CustomAdvGlowButton2);
  }
  FirstShow();
  // After the first show's work, which may lock the key field of an edit.
  if (QWidget* first = FirstControl(*body_)) first->setFocus(Qt::TabFocusReason);
}

// The placements use the frame's present size, so they belong after the dialog has been filled and
// adjusted.
void TDeviceDialog::PlaceCentred() {
  move(DialogCentredOver(view_->Frame(), frameGeometry().size(), view_->ScreenSize()));
}

void TDeviceDialog::PlaceBelowOwnerTop() {
  move(DialogBelowOwnerTop(view_->Frame(), frameGeometry().size(), view_->ScreenSize()));
}

void TDeviceDialog::PlaceAtButton(const char* anchor, const char* control) {
  move(DialogAtButton(view_->ScreenPointOf(anchor, control)));
}

// Call this once the fields hold the server's values; anything typed before it would count as
// filled and not as the operator's change.
void TDeviceDialog::RememberFilled() { filled_.Remember(*Body()); }

bool TDeviceDialog::RefillKeepingOwnChanges(const std::function<void()>& fill) {
  // A record a console removed meanwhile: the read has said so and closes
  // the dialog, and nothing may be sent for it.
  bool gone = false;
  // If the dialog was filled with name A and port 5000, the operator typed 5060 and a console
  // renamed the record to B, the fields end as B and 5060. closing_ is read right after fill,
  // since that is where a refused ReadForEdit sets it.
  filled_.RefillKeepingChanges([&] {
    fill();
    gone = closing_;
  });
  return !gone;
}
