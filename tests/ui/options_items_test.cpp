// The options dialog's own checks of the values it holds, over the real
// server: a refused value is named in the dialog's words and nothing is sent.
#include "ui/guiharness.h"
#include "ui/main/options.h"

namespace options_items_test {

// Drives the options dialog with wrong and borderline port and buffer values and checks what
// leaves it. A table supplies the field texts, the helper opens the dialog from its menu item and
// runs the test's work inside it, and the OK click starts the validation. Afterwards the recorded
// requests, the message boxes and the global settings tell a refusal from a successful save.
class OptionsChecks : public TGuiTest {
 protected:
  void WithOptionsDialog(std::function<void(TfrmOptions&)> work) {
    // The handler must be in place before the trigger, because it runs while the menu item is
    // being handled. It is cleared afterwards since the work may hold references to the caller's
    // locals.
    dialogs_.answer = [work = std::move(work)](QDialog& d) { work(static_cast<TfrmOptions&>(d)); };
    Main().Item(QStringLiteral("dxBarButton2"))->trigger();
    dialogs_.answer = nullptr;
  }
};

}  // namespace options_items_test

using options_items_test::OptionsChecks;

TEST_F(OptionsChecks, PortAndBufferAreCheckedInTheDialogBeforeSending) {
  ASSERT_FALSE(Start());
  const QString badPort = QStringLiteral("Invalid port number.");
  const QString portRange = QStringLiteral("Invalid port number.  Port must be between 1 and 65535");
  const QString buffer = QStringLiteral("Invalid buffer size.  Must be a number between 4000 and 50000");
  struct TCase {
    const char* name;
    bool web;
    const char* port;
    const char* bufferSize;
    QString warning;  // empty: sent and closed
  };
  // The numbers sit on the edges: 3999 and 50001 are one outside the buffer range, 4000 and 50000
  // just inside. With 70000 and 3999 both fields are wrong, and the port's message is the one
  // expected.
  const TCase cases[] = {
      {"web port no number", true, "", "12000", badPort},
      {"web port 0", true, "0", "12000", portRange},
      {"web port 65536", true, "65536", "12000", portRange},
      {"web port checked before the buffer", true, "70000", "3999", portRange},
      {"buffer below", false, "17351", "3999", buffer},
      {"buffer above", false, "17351", "50001", buffer},
      {"buffer no number", false, "17351", "4k", buffer},
      {"web off: its port is not looked at", false, "99999", "4000", {}},
      {"upper end of the buffer", false, "17351", "50000", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    spy_.Clear();
    boxes_.shown.clear();
    bool accepted = false;
    WithOptionsDialog([&](TfrmOptions& d) {
      d.chkEnableWebServer->setChecked(c.web);
      d.teWebServerPort->setText(QLatin1String(c.port));
      d.teIntercomBufferSize->setText(QLatin1String(c.bufferSize));
      d.Frame11->CustomAdvGlowButton1->click();
      // Read inside the handler, while the dialog object is still there to be asked.
      accepted = d.result() == QDialog::Accepted;
    });
    const auto sent = spy_.Sent("MAIN", "SETOPTIONS");
    if (c.warning.isEmpty()) {
      EXPECT_TRUE(accepted);
      EXPECT_TRUE(boxes_.shown.empty());
      // Stops here if nothing was sent, so that sent[0] below is never read from an empty list.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(Value(sent[0], "INTERCOMBUFFERSIZE"), c.bufferSize);
      EXPECT_EQ(gSettings.IntercomBufferSize(), std::stoi(c.bufferSize));
    } else {
      EXPECT_FALSE(accepted);
      EXPECT_TRUE(dialogs_.stillOpen);
      EXPECT_TRUE(sent.empty());
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text, c.warning);
    }
  }
}
