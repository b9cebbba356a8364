// The Barix device, USB relay controller and advanced Barix dialogs over the
// real server in this process.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>

#include "core/globalvars.h"
#include "ui/devicedialogs/addbarix.h"
#include "ui/devicedialogs/addusbdevice.h"
#include "ui/devicedialogs/advancedbarix.h"
#include "ui/devicedialogs/devicedialogs.h"
#include "ui/devicetestutil.h"
#include "ui/guiharness.h"

namespace {

// Works three device dialogs against the running server and checks each step from several sides:
// the warning boxes, the commands the spy recorded, and what ended up in the database or the
// settings. Work makes a dialog through the registered maker and runs it modally while a callback
// fills it in; Ok presses its OK button; Rows reads the database file over a connection of its
// own. Each test keeps one device manager window open throughout, and its steps build on what
// earlier steps stored. The recorders go on collecting across dialogs, so a step that counts boxes
// or commands has to know when they were last cleared.
class BarixDialogs : public DeviceManager {
 protected:
  // Makes the dialog of this name as the device manager would and works it
  // with answer; the dialog is gone when this returns.
  template <class T>
  void Work(TfrmDeviceManager* dm, const char* name, const QVariantMap& args, const std::function<void(T&)>& answer) {
    // The lookup goes by the dialog's name. A failed ASSERT here leaves only Work, not the test
    // that called it, so the checks after the call still run and fail in their turn.
    const TDeviceDialogMaker make = FindDeviceDialog(QLatin1String(name));
    ASSERT_TRUE(make) << name;
    // The dialog is destroyed when Work returns, so the callback must copy out whatever the test
    // wants to check later and not keep pointers to its widgets.
    std::unique_ptr<QDialog> d(make(*dm, args));
    // Exec calls this while the dialog is shown. If some other kind of dialog comes up instead,
    // the cast gives null and the failure names the dialog that was expected.
    dialogs_.answer = [&](QDialog& shown) {
      auto* t = qobject_cast<T*>(&shown);
      ASSERT_NE(t, nullptr) << name;
      answer(*t);
    };
    services_.dialogs->Exec(*d);
    // The lambda refers to Work's own parameters, which end with this call; left in place, it
    // would reach dead references at the next dialog.
    dialogs_.answer = nullptr;
  }
  // A separate connection sees only what the server has committed. A failed open or a faulty
  // statement gives an empty list, just as a query without rows does, so compare with expected
  // rows rather than with an empty result.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3* conn = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open(db().c_str(), &conn) == SQLITE_OK && sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          // SQLite returns null for a NULL column; it becomes "" here, so NULL and empty text look
          // the same to the tests. Numbers arrive as text, which is why a relay count is compared
          // with "8".
          const unsigned char* t = sqlite3_column_text(st, i);
          row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        out.push_back(std::move(row));
      }
    }
    // The statement has to go first: sqlite3_close refuses a connection that still has one open.
    // Both calls accept null, so the failure paths come through here too.
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
  }
  // As an operator presses it: the focus on OK first, so that a refusal
  // must move it to the field it names.
  static void Ok(TDeviceDialog& d) {
    d.Frame11->CustomAdvGlowButton1->setFocus();
    // click() runs the handler before it returns and does not move the focus itself, so the caller
    // can check the boxes and the focus on its next line.
    d.Frame11->CustomAdvGlowButton1->click();
  }
};

using TRows = std::vector<std::vector<std::string>>;

}  // namespace

TEST_F(BarixDialogs, BarixAddAndEditOfTheAddress) {
  ASSERT_FALSE(Start());
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);

  struct TAdd {
    const char* what;
    const char* name;
    const char* address;
    std::string warning;  // "" when sent and stored
    // Null for the added row and for the refusal that comes from the server; the focus is then not
    // checked.
    QLineEdit* TfrmAddBarix::*field = nullptr;  // where a refusal of the dialog's own leaves the focus
  } const kAdds[] = {
      {"no address", "Bell", "", "Please enter an IP address/host name.", &TfrmAddBarix::teBarixIP},
      {"address 999.1.1.1", "Bell", "999.1.1.1", "Please enter an IP address/host name.", &TfrmAddBarix::teBarixIP},
      {"no name", "", "127.0.0.5", "Please enter a name for the device.", &TfrmAddBarix::teBarixName},
      {"a quote in the name", "Bell \"1\"", "127.0.0.5", "Quotation marks not allowed in name",
       &TfrmAddBarix::teBarixName},
      {"added", "Bell", "127.0.0.5", ""},
      {"the same address again", "Bell 2", "127.0.0.5", "Error: -1502 - Barix client with same IP address already exits"},
  };
  for (const TAdd& c : kAdds) {
    SCOPED_TRACE(c.what);
    // Both recorders start empty for each row, so the counts below belong to that row alone.
    boxes_.shown.clear();
    spy_.Clear();
    Work<TfrmAddBarix>(dm, "frmAddBarix", {{"openadd", true}}, [&](TfrmAddBarix& b) {
      EXPECT_TRUE(b.teBarixName->isEnabled());
      b.teBarixName->setText(QString::fromUtf8(c.name));
      b.teBarixIP->setText(QLatin1String(c.address));
      Ok(b);
      if (c.field) {
        EXPECT_EQ(b.focusWidget(), b.*c.field);
      }
    });
    if (c.warning.empty()) {
      EXPECT_TRUE(boxes_.shown.empty());
      EXPECT_FALSE(dialogs_.stillOpen);
      // Exactly one command: OK must not send the addition twice.
      ASSERT_EQ(spy_.Sent("DEVICEMANAGER", "ADDBARIXCLIENT").size(), 1u);
    } else {
      ASSERT_EQ(boxes_.shown.size(), 1u);
      EXPECT_EQ(boxes_.shown[0].text.toStdString(), c.warning);
      EXPECT_TRUE(dialogs_.stillOpen);
    }
  }
  // Six attempts leave one row, so none of the refused ones was stored, neither those the dialog
  // stopped nor the one the server turned down.
  EXPECT_EQ(Rows("select name,ipaddress from barix"), (TRows{{"Bell", "127.0.0.5"}}));

  // Editing: the name is the key and stays; an unchanged address sends
  // nothing (the server would call it taken by the device itself).
  const QVariantMap edit = {{"openadd", false}, {"teBarixName", "Bell"}, {"teBarixIP", "127.0.0.5"}};
  spy_.Clear();
  Work<TfrmAddBarix>(dm, "frmAddBarix", edit, [&](TfrmAddBarix& b) {
    EXPECT_FALSE(b.teBarixName->isEnabled());
    EXPECT_EQ(b.windowTitle(), "Edit Barix Device");
    EXPECT_EQ(b.teBarixName->text(), "Bell");
    Ok(b);
  });
  EXPECT_FALSE(dialogs_.stillOpen);
  EXPECT_TRUE(spy_.Sent("DEVICEMANAGER", "EDITBARIXCLIENT").empty());
  Work<TfrmAddBarix>(dm, "frmAddBarix", edit, [&](TfrmAddBarix& b) {
    b.teBarixIP->setText(QStringLiteral("127.0.0.6"));
    Ok(b);
  });
  EXPECT_FALSE(dialogs_.stillOpen);
  // The spy was last cleared before the first of the two edits, so a count of one covers both: the
  // unchanged address sent nothing and the changed one sent a single command.
  const auto sent = spy_.Sent("DEVICEMANAGER", "EDITBARIXCLIENT");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (TXmlAttrs{{"NAME", "Bell"}, {"IPADDRESS", "127.0.0.6"}}));
  // Still one row, now with the new address: the edit changed the device in place and did not add
  // a second.
  EXPECT_EQ(Rows("select name,ipaddress from barix"), (TRows{{"Bell", "127.0.0.6"}}));
}

TEST_F(BarixDialogs, USBRelayAddHidesTheIdAndEditSendsIt) {
  ASSERT_FALSE(Start());
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  Work<TfrmAddUSBDevice>(dm, "frmAddUSBDevice", {{"openadd", true}}, [&](TfrmAddUSBDevice& u) {
    // isVisible() is true only while the dialog itself is shown, so these checks have to run
    // inside the callback.
    EXPECT_FALSE(u.teDeviceID->isVisible());
    EXPECT_FALSE(u.lblDeviceID->isVisible());
    EXPECT_EQ(u.height(), TfrmAddUSBDevice::kAddHeight);
    EXPECT_EQ(u.windowTitle(), "Add USB Relay Device");
    // The first OK is pressed with an empty serial number. The refusal leaves the dialog open, so
    // the same callback goes on to fill in the field and press OK again.
    Ok(u);
    // Nothing has cleared the boxes in this test, so a count of one also says that starting the
    // server and opening the window brought up none.
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text, "Please enter a serial number.");
    EXPECT_EQ(u.focusWidget(), u.teSerialNumber);
    // Thirteen characters go in and the field keeps the first ten, so XYZ is dropped; the stored
    // row and the grid below must show the shortened number.
    u.teSerialNumber->setText(QStringLiteral("AB12345678XYZ"));
    EXPECT_EQ(u.teSerialNumber->text(), "AB12345678");
    // Positions, not counts: index 1 is the choice of 8 relays and index 0 the choice of 4.
    u.cbRelayCount->setCurrentIndex(1);
    Ok(u);
  });
  EXPECT_FALSE(dialogs_.stillOpen);
  const TRows rows = Rows("select deviceid,serialnumber,relaycount from usbrelay");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "AB12345678");
  EXPECT_EQ(rows[0][2], "8");
  // The grid of the window that was already open must show the new controller without being opened
  // again.
  EXPECT_EQ(Cell(C<QTableWidget>(dm, "USBGrid"), 0, 2), "AB12345678");

  spy_.Clear();
  // The add dialog showed no ID, so the edit takes the one found in the database. cbRelayCount is
  // given as an index: 1 must come up as "8".
  Work<TfrmAddUSBDevice>(dm, "frmAddUSBDevice",
                         {{"openadd", false}, {"teDeviceID", QString::fromStdString(rows[0][0])},
                          {"teSerialNumber", "AB12345678"}, {"cbRelayCount", 1}},
                         [&](TfrmAddUSBDevice& u) {
                           EXPECT_TRUE(u.teDeviceID->isVisible());
                           EXPECT_FALSE(u.teDeviceID->isEnabled());
                           EXPECT_EQ(u.windowTitle(), "Edit USB Relay Device");
                           EXPECT_EQ(u.cbRelayCount->currentText(), "8");
                           u.cbRelayCount->setCurrentIndex(0);
                           Ok(u);
                         });
  const auto sent = spy_.Sent("DEVICEMANAGER", "EDITUSBRELAYCONTROLLER");
  ASSERT_EQ(sent.size(), 1u);
  // DEVICEID says which controller is meant, and RELAYCOUNT carries the number shown in the list,
  // "4", not its index 0.
  EXPECT_EQ(sent[0], (TXmlAttrs{{"DEVICEID", rows[0][0]}, {"SERIALNUMBER", "AB12345678"}, {"RELAYCOUNT", "4"}}));
  EXPECT_EQ(Rows("select relaycount from usbrelay"), (TRows{{"4"}}));
}

TEST_F(BarixDialogs, AdvancedSettingsCheckSendAndSwitchTheTransport) {
  ASSERT_FALSE(Start());
  // Format 0 is MP3, for recorded and live sound alike, and MP3 is the case in which TCP may be
  // chosen. The settings are in place before the window opens.
  gSettings.Update([](TServerSettings::Values& s) {
    s.EnableBarix = true;
    s.BarixUseTCP = true;
    s.BarixFormat = 0;
    s.BarixLiveFormat = 0;
  });
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::Barix);
  auto* tcp = C<QRadioButton>(dm, "rbBarixTCP");
  // The starting point has to be checked: the later claims that TCP becomes unchecked and disabled
  // would prove nothing if it had been so from the beginning.
  ASSERT_TRUE(tcp->isChecked());
  ASSERT_TRUE(tcp->isEnabled());

  // Refused before anything is sent; the live port is checked with its RTP
  // off too, since the server refuses it either way.
  const std::string port = "Invalid port number. Port number should be between 1 and 65536.";
  const std::string packet = "Warning: Invalid packet size.  Must be a number from 160 to 960";
  struct TRefused {
    const char* what;
    const char* rdpPort;
    const char* packetSize;
    const char* livePort;
    const char* livePacketSize;
    bool liveULaw;
    std::string warning;
    // Where the focus is after the warning: the field, or the choice that
    // turns it on while it is off.
    QWidget* (*focus)(TfrmBarixAdvanced&);
  } const kRefused[] = {
      {"recorded port 0, RTP off", "0", "480", "4444", "480", false, port,
       [](TfrmBarixAdvanced& a) -> QWidget* { return a.cbUseRDP; }},
      {"recorded port 65536", "65536", "480", "4444", "480", false, port,
       [](TfrmBarixAdvanced& a) -> QWidget* { return a.cbUseRDP; }},
      {"packet 159 with MP3 (the field is disabled)", "4444", "159", "4444", "480", false, packet,
       [](TfrmBarixAdvanced& a) -> QWidget* { return a.rbmp3; }},
      {"packet 961", "4444", "961", "4444", "480", false, packet,
       [](TfrmBarixAdvanced& a) -> QWidget* { return a.rbmp3; }},
      {"live port 70000, live RTP off", "4444", "480", "70000", "480", false, port,
       [](TfrmBarixAdvanced& a) -> QWidget* { return a.rbLiveMP3; }},
      {"live packet not a number", "4444", "480", "4444", "x", false, packet,
       [](TfrmBarixAdvanced& a) -> QWidget* { return a.rbLiveMP3; }},
      {"live packet 100, live RTP on", "4444", "480", "4444", "100", true, packet,
       [](TfrmBarixAdvanced& a) -> QWidget* { return a.teLiveBarixPacketSize; }},
  };
  // 159 and 961 lie just outside the allowed 160 to 960. The other fields of a row hold 4444 and
  // 480, which are accepted, so the warning can only come from the value the row is about.
  for (const TRefused& c : kRefused) {
    SCOPED_TRACE(c.what);
    boxes_.shown.clear();
    spy_.Clear();
    // A new dialog for each row, filled from the unchanged settings, so nothing typed in one row
    // reaches the next.
    Work<TfrmBarixAdvanced>(dm, "frmBarixAdvanced", {}, [&](TfrmBarixAdvanced& a) {
      a.teRDPPort->setText(QLatin1String(c.rdpPort));
      a.teBarixPacketSize->setText(QLatin1String(c.packetSize));
      a.teLiveRTPPort->setText(QLatin1String(c.livePort));
      a.teLiveBarixPacketSize->setText(QLatin1String(c.livePacketSize));
      if (c.liveULaw) a.rbLiveuLaw->click();
      // Live RTP is off with MP3 and is ticked by choosing uLaw; the row's expected focus rests on
      // this.
      EXPECT_EQ(a.cbLiveUseRTP->isChecked(), c.liveULaw);
      Ok(a);
      QWidget* field = c.focus(a);
      EXPECT_EQ(a.focusWidget(), field);
      // A field on the other page is shown with it.
      EXPECT_TRUE(field->isVisible());
    });
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].text.toStdString(), c.warning);
    EXPECT_TRUE(dialogs_.stillOpen);
    // The dialog's own check stopped it, so the server was never asked.
    EXPECT_TRUE(spy_.Sent("DEVICEMANAGER", "SETBARIXAUDIOFORMAT").empty());
  }

  // The server refuses an odd packet size for 16-bit PCM: shown, and
  // neither the settings nor the Barix page change.
  boxes_.shown.clear();
  // 481 is within 160 to 960 and passes the dialog's check, so the refusal has to come from the
  // server.
  Work<TfrmBarixAdvanced>(dm, "frmBarixAdvanced", {}, [&](TfrmBarixAdvanced& a) {
    a.rbPCM->click();
    a.teBarixPacketSize->setText(QStringLiteral("481"));
    Ok(a);
  });
  ASSERT_EQ(boxes_.shown.size(), 1u);
  // Only the prefix is compared, which marks an answer from the server; its wording is left open
  // here.
  EXPECT_TRUE(boxes_.shown[0].text.startsWith("Error: "));
  EXPECT_TRUE(dialogs_.stillOpen);
  EXPECT_EQ(gSettings.BarixFormat(), 0);
  EXPECT_TRUE(gSettings.BarixUseTCP());
  EXPECT_TRUE(tcp->isChecked());
  EXPECT_TRUE(tcp->isEnabled());

  // aLaw ticks RTP; OK stores the format and leaves only UDP.
  spy_.Clear();
  boxes_.shown.clear();
  Work<TfrmBarixAdvanced>(dm, "frmBarixAdvanced", {}, [&](TfrmBarixAdvanced& a) {
    // MP3 again: the PCM choice of the refused dialog was not kept. With MP3 the bit choice and
    // the packet size are disabled.
    EXPECT_TRUE(a.rbmp3->isChecked());
    EXPECT_FALSE(a.rbbit8->isEnabled());
    EXPECT_FALSE(a.teBarixPacketSize->isEnabled());
    // Unticked first, so that the tick found after the click can only come from choosing aLaw.
    a.cbUseRDP->setChecked(false);
    a.rbaLaw->click();
    EXPECT_TRUE(a.cbUseRDP->isChecked());
    EXPECT_TRUE(a.rbbit8->isEnabled());
    EXPECT_TRUE(a.teBarixPacketSize->isEnabled());
    a.rbbit24->click();
    a.teRDPPort->setText(QStringLiteral("5004"));
    a.chkSendUDPIfPingFails->setChecked(false);
    Ok(a);
  });
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_FALSE(dialogs_.stillOpen);
  const auto sent = spy_.Sent("DEVICEMANAGER", "SETBARIXAUDIOFORMAT");
  ASSERT_EQ(sent.size(), 1u);
  // The whole list is compared, so fields this dialog run never touched are covered too: the live
  // half goes out with its stored values. A ticked box is sent as -1 and an unticked one as 0; 24
  // bit goes out as bit rate 1 and aLaw as format 2.
  EXPECT_EQ(sent[0], (TXmlAttrs{{"BARIXFORMAT", "2"},
                                {"BARIXBITRATE", "1"},
                                {"BARIXUSERDP", "-1"},
                                {"BARIXRDPPORT", "5004"},
                                {"BARIXFLUSHBUFFER", "0"},
                                {"BARIXPACKETSIZE", "480"},
                                {"BARIXLIVEFORMAT", "0"},
                                {"BARIXLIVEBITRATE", "0"},
                                {"BARIXLIVEUSERDP", "0"},
                                {"BARIXLIVERDPPORT", "4444"},
                                {"BARIXLIVEFLUSHBUFFER", "0"},
                                {"BARIXLIVEPACKETSIZE", "480"},
                                {"BARIXSENDUDPIFPINGFAILS", "0"}}));
  EXPECT_EQ(gSettings.BarixFormat(), 2);
  EXPECT_EQ(gSettings.BarixBitRate(), 1);
  // The command above carries no transport, and nobody touched the radio buttons: the change from
  // TCP to UDP follows from storing this format.
  EXPECT_FALSE(gSettings.BarixUseTCP());
  EXPECT_FALSE(tcp->isChecked());
  EXPECT_FALSE(tcp->isEnabled());
  EXPECT_TRUE(C<QRadioButton>(dm, "rbBarixUDP")->isChecked());

  // Opened again, the dialog shows what is stored; MP3 frees TCP again.
  Work<TfrmBarixAdvanced>(dm, "frmBarixAdvanced", {}, [&](TfrmBarixAdvanced& a) {
    EXPECT_TRUE(a.rbaLaw->isChecked());
    EXPECT_TRUE(a.rbbit24->isChecked());
    EXPECT_TRUE(a.teRDPPort->isEnabled());
    EXPECT_EQ(a.teRDPPort->text(), "5004");
    a.rbmp3->click();
    EXPECT_FALSE(a.cbFlushBuffer->isEnabled());
    Ok(a);
  });
  EXPECT_EQ(gSettings.BarixFormat(), 0);
  // MP3 makes TCP available again; which of the two transports is then selected is not checked.
  EXPECT_TRUE(tcp->isEnabled());
}
