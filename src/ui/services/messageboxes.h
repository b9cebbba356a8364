// Message boxes as the windows ask for them: a kind, a text, the buttons and
// where the box goes. Tests answer them from a script and read back what was
// asked, without a box on any screen.
#pragma once

#include <QPoint>
#include <QString>

#include <string>
#include <string_view>

#include "core/systemroutines.h"

class QWidget;
class TCommandSender;

struct TBoxRequest {
  TMsgDlgType type = TMsgDlgType::Warning;
  QString text;
  unsigned buttons = mbOK;  // TMsgDlgButton flags
  QPoint at;                // top-left corner on the screen, unless centred
  bool centred = false;     // middle of the screen
};

class TMessageBoxes {
 public:
  virtual ~TMessageBoxes() = default;
  // Shows the box modally and returns the button pressed (one TMsgDlgButton);
  // closing the box without a button answers Cancel, No or OK, the first of
  // them the box has.
  virtual unsigned Show(QWidget* parent, const TBoxRequest& request) = 0;

  // The common kinds.
  void Warning(QWidget* parent, const QString& text, QPoint at);
  bool Confirm(QWidget* parent, const QString& text, QPoint at);        // OK / Cancel, true on OK
  bool AskYesNo(QWidget* parent, const QString& text, QPoint at);       // Yes / No, true on Yes
};

// QMessageBox.
class TQtMessageBoxes final : public TMessageBoxes {
 public:
  unsigned Show(QWidget* parent, const TBoxRequest& request) override;
};

// The answer a box gets when it is closed without pressing a button.
unsigned DismissAnswer(unsigned buttons);

// The server's refusal of a request, in its own words ("Error: " code " - "
// message), in a warning box at `at`; true when reply was one. A reply that
// answers another request, or none (the sender's time-out), is no refusal.
// concerns, when given, is the first line: what the request was about (the
// zone, the bell), which the server's words often leave out.
bool ShowRefusal(TMessageBoxes& boxes, QWidget* parent, std::string_view reply, std::string_view object,
                 std::string_view command, QPoint at, const QString& concerns = QString());
// Sends a change and shows the server's refusal of it; true unless refused.
// The request's own object and command say which reply answers it.
bool SendShowingRefusal(TCommandSender& sender, TMessageBoxes& boxes, QWidget* parent, const std::string& request,
                        QPoint at, const QString& concerns = QString());
