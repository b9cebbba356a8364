/*
 * Turns the windows' messages and the server's refusals into modal boxes and reports the button
 * that ended them. Warning, Confirm and AskYesNo only fill in a TBoxRequest for the virtual Show,
 * so each implementation gets the same requests. SendShowingRefusal sends a request and hands the
 * reply to ShowRefusal, where TReplyReader decides whether it is an error for that object and
 * command.
 */
#include "ui/services/messageboxes.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <utility>
#include <vector>

#include "core/xmlenvelope.h"
#include "ui/services/commandsender.h"

void TMessageBoxes::Warning(QWidget* parent, const QString& text, QPoint at) {
  Show(parent, {TMsgDlgType::Warning, text, mbOK, at, false});
}

bool TMessageBoxes::Confirm(QWidget* parent, const QString& text, QPoint at) {
  // The Cancel button also settles what closing the box means: it answers mbCancel, so the result
  // is false.
  return Show(parent, {TMsgDlgType::Warning, text, mbOK | mbCancel, at, false}) == mbOK;
}

bool TMessageBoxes::AskYesNo(QWidget* parent, const QString& text, QPoint at) {
  return Show(parent, {TMsgDlgType::Warning, text, mbYes | mbNo, at, false}) == mbYes;
}

bool ShowRefusal(TMessageBoxes& boxes, QWidget* parent, std::string_view reply, std::string_view object,
                 std::string_view command, QPoint at, const QString& concerns) {
  const TReplyReader reader(reply, object, command);
  if (!reader.IsError()) return false;
  const QString words = QString::fromStdString(reader.ErrorText());
  boxes.Warning(parent, concerns.isEmpty() ? words : concerns + QLatin1Char('\n') + words, at);
  return true;
}

bool SendShowingRefusal(TCommandSender& sender, TMessageBoxes& boxes, QWidget* parent, const std::string& request,
                        QPoint at, const QString& concerns) {
  // The names come from the request text itself, so they cannot differ from what was sent. A reply
  // that does not match them counts as not refused; true therefore does not prove that the change
  // was made.
  const TRequestReader sent(request);
  return !ShowRefusal(boxes, parent, sender.Send(request), sent.ObjectName(), sent.CommandName(), at, concerns);
}

unsigned DismissAnswer(unsigned buttons) {
  for (unsigned b : {unsigned(mbCancel), unsigned(mbNo), unsigned(mbOK)})
    if (buttons & b) return b;
  // Adding 1 to the complement leaves only the lowest set bit in common: binary 1100 gives 0100.
  return buttons & (~buttons + 1);  // the lowest one it has
}

unsigned TQtMessageBoxes::Show(QWidget* parent, const TBoxRequest& request) {
  QMessageBox box(parent);
  box.setWindowTitle(QGuiApplication::applicationDisplayName());
  switch (request.type) {
    case TMsgDlgType::Warning: box.setIcon(QMessageBox::Warning); break;
    case TMsgDlgType::Error: box.setIcon(QMessageBox::Critical); break;
    case TMsgDlgType::Information: box.setIcon(QMessageBox::Information); break;
    case TMsgDlgType::Confirmation: box.setIcon(QMessageBox::Question); break;
    case TMsgDlgType::Custom: box.setIcon(QMessageBox::NoIcon); break;
  }
  box.setText(request.text);
  const std::pair<unsigned, QMessageBox::StandardButton> kButtons[] = {
      {mbYes, QMessageBox::Yes},     {mbNo, QMessageBox::No},         {mbOK, QMessageBox::Ok},
      {mbCancel, QMessageBox::Cancel}, {mbAbort, QMessageBox::Abort}, {mbRetry, QMessageBox::Retry},
      {mbIgnore, QMessageBox::Ignore}};
  std::vector<std::pair<QAbstractButton*, unsigned>> made;
  for (const auto& [flag, standard] : kButtons)
    if (request.buttons & flag) made.emplace_back(box.addButton(standard), flag);
  if (made.empty()) made.emplace_back(box.addButton(QMessageBox::Ok), mbOK);
  // The size must be settled before centring, which uses it: a box of 400 by 200 moves 200 left
  // and 100 up from the screen's centre.
  box.adjustSize();
  if (request.centred) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      box.move(area.center() - QPoint(box.width() / 2, box.height() / 2));
    }
  } else {
    box.move(request.at);
  }
  box.exec();
  // The buttons are matched by pointer to get back from Qt's button to the request's flag.
  for (const auto& [button, flag] : made)
    if (box.clickedButton() == button) return flag;
  return DismissAnswer(request.buttons);
}
