// The SIP dialogs of the device manager against the real server: what each
// refuses before sending, what it sends, the server's refusals shown with
// the dialog left open, and edits that start from the stored device.
#include <QAccessible>
#include <QApplication>
#include <QTest>

#include <functional>

#include "ui/devicedialogs/sipdialogs.h"
#include "ui/devicetestutil.h"
#include "ui/widgets/placement.h"

namespace sipdialogs_test {

// Works the SIP dialogs and the two SIP pages as an operator would, by typing and pressing
// buttons. Answer installs a callback that runs while the dialog is open, so refused input, its
// warning box and the focus are checked in there. Once Click has returned, the test looks at what
// is left: whether the dialog is still open, the requests Sent finds, and the stored rows or
// gSettings. The answer therefore has to be installed before the click.
class SipDialogs : public DeviceManager {
 protected:
  // The next dialog opened is answered by work, given the dialog as its type.
  template <class D>
  void Answer(std::function<void(D&)> work) {
    // work is moved into the stored callback because that callback outlives this call. What the
    // callback refers to in the test must live until the dialog has been answered.
    dialogs_.answer = [work = std::move(work)](QDialog& d) {
      auto* dialog = dynamic_cast<D*>(&d);
      // If some other dialog opens, the failure names it and work is not run on the wrong type.
      ASSERT_NE(dialog, nullptr) << d.objectName().toStdString();
      work(*dialog);
    };
  }
  // OK is the first button of the shared Frame11, so one helper serves the dialogs derived from
  // TDeviceDialog.
  static void PressOk(TDeviceDialog& d) { d.Frame11->CustomAdvGlowButton1->click(); }
  // Gives the attributes of each caught request in sending order. Nothing is cleared between
  // dialogs unless a test calls spy_.Clear(), so the counts grow: a second add is found at index
  // 1.
  std::vector<TXmlAttrs> Sent(const std::string& command) const { return spy_.Sent("DEVICEMANAGER", command); }
  QString LastBox() const { return boxes_.shown.empty() ? QString() : boxes_.shown.back().text; }
  // Returns the first column of the first row as text. No row, a NULL value and a failed query all
  // give an empty string, and joining columns with || gives NULL as soon as one of them is NULL.
  std::string Stored(const std::string& sql) {
    std::string out;
    sqlite3* conn = nullptr;
    sqlite3_stmt* st = nullptr;
    // Each step runs if the one before succeeded. The clean-up below is right for all outcomes,
    // since SQLite takes a null statement or connection there and does nothing.
    if (sqlite3_open(db().c_str(), &conn) == SQLITE_OK &&
        sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      if (const unsigned char* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
  }
  // Finds the row by the text of its first column, so tests do not depend on the sort order. A
  // missing key is reported but does not stop the test, and the current row then stays as it was.
  void SelectRow(TfrmDeviceManager* dm, const char* grid, const QString& key) {
    auto* g = C<QTableWidget>(dm, grid);
    for (int r = 0; r < g->rowCount(); ++r)
      if (Cell(g, r, 0) == key) return g->setCurrentCell(r, 0);
    ADD_FAILURE() << key.toStdString() << " not in " << grid;
  }
};

// A warning is refused input: nothing was sent, the dialog is still up and
// the focus is on the field the warning is about.
struct TRefusal {
  const char* name;
  // Spoils one thing in a form that was made valid just before, so the warning can have no other
  // cause.
  std::function<void()> change;
  QString warning;
  QWidget* field;
};

}  // namespace sipdialogs_test

using namespace sipdialogs_test;

TEST(SipDialogPlacement, BesideAButtonIs25LeftAnd45Above) {
  // The offsets are plain subtraction: 400 - 25 = 375 and 300 - 45 = 255. For 10, 20 the result is
  // -15, -25, without being cut off at 0.
  const struct {
    QPoint button, at;
  } cases[] = {
      {{400, 300}, {375, 255}},
      {{25, 45}, {0, 0}},
      // Near the screen's corner the dialog may start off it: the rule has no
      // screen edge.
      {{10, 20}, {-15, -25}},
      {{1919, 1079}, {1894, 1034}},
  };
  for (const auto& c : cases) EXPECT_EQ(DialogAtButton(c.button), c.at) << c.button.x() << "," << c.button.y();
}

TEST_F(SipDialogs, LocalExtensionChecksSavesShowsRefusalsAndEdits) {
  ASSERT_FALSE(Start());
  ASSERT_TRUE(Sql("insert into zone(zonename,enabled) values ('Hall',1);"
                  "insert into notification(name,enabled,confirm,sipcode,icon,caption) values "
                  "('Fire',1,0,'','','Fire');"));
  // Ports found free at run time keep the test from clashing with a service on the same machine.
  const uint16_t registrar = FreeTcpPort();
  gSettings.Update([&](TServerSettings::Values& s) {
    s.SIPServerIP = "127.0.0.1";
    s.SIPServerPort = registrar;
  });
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions);
  // The click turns SIP on, checked on the next line. The same click at the end of the test turns
  // it off again.
  Click(dm, "chkEnableSIP");
  ASSERT_TRUE(gSettings.EnableSIP());
  const QString port = QString::number(FreeTcpPort());
  const QString portRange = QStringLiteral("Invalid port number. Port number should be between 1 and 65536.");
  const QString serverText = QStringLiteral("Invalid SIP server IP/hostname. Can not be blank.");

  Answer<TfrmAddLocalSIPExtension>([&](TfrmAddLocalSIPExtension& d) {
    EXPECT_EQ(d.teSIPLocalPort->text(), "5091") << "the first extension's port";
    // Item 0 is blank and means no zone, so a real zone is found at index 1 or later.
    EXPECT_EQ(d.cbzone->itemText(0), "");
    EXPECT_GE(d.cbzone->findText(QStringLiteral("Hall")), 1);
    EXPECT_EQ(d.cbaoemerg->currentText(), "Fire");
    EXPECT_EQ(d.teSIPPassword->echoMode(), QLineEdit::Password);
    // Puts back what the refusals below spoil. It does not itself empty the other server's
    // address, so the case without an address stands before those that type one.
    auto valid = [&] {
      d.teSIPExtension->setText(QStringLiteral("401"));
      d.teSIPPassword->setText(QStringLiteral("pw1"));
      d.teSIPLocalPort->setText(port);
      d.teAmplification->setText(QStringLiteral("0"));
      d.rbDefault->setChecked(true);
      d.chkPageAnnounce->setChecked(false);
      d.rbaopagezone->setChecked(true);
      d.cbzone->setCurrentIndex(0);
    };
    // Each entry gives the change, the exact warning and the field that has to get the focus. They
    // are run in order on one open dialog.
    std::vector<TRefusal> refusals = {
        {"amplification without digits", [&] { d.teAmplification->setText(QStringLiteral("-")); },
         QStringLiteral("Invalid value for amplification"), d.teAmplification},
        {"amplification past the control", [&] { d.teAmplification->setText(QStringLiteral("51")); },
         QStringLiteral("Invalid value for amplification"), d.teAmplification},
        {"announce box without a file", [&] { d.chkPageAnnounce->setChecked(true); },
         QStringLiteral("Please select a page announce file"), d.tePageAnnounceFile},
        {"no extension", [&] { d.teSIPExtension->clear(); }, QStringLiteral("Please enter a SIP Extension"),
         d.teSIPExtension},
        {"other server without an address",
         [&] {
           d.rbNewSIP->setChecked(true);
           d.teSIPServerPort->setText(QStringLiteral("5060"));
         },
         QStringLiteral("Please enter a SIP Server"), d.teSIPServerIP},
        {"other server's port 70000",
         [&] {
           d.rbNewSIP->setChecked(true);
           d.teSIPServerIP->setText(QStringLiteral("127.0.0.1"));
           d.teSIPServerPort->setText(QStringLiteral("70000"));
         },
         portRange, d.teSIPServerPort},
        {"local port 70000", [&] { d.teSIPLocalPort->setText(QStringLiteral("70000")); }, portRange, d.teSIPLocalPort},
    };
    // The other server's address: the device manager's own rule and words
    // for its server field.
    for (const char* address : {"999.1.1.1", "fe80::1", "10.0.0.9:5060", "sip server"})
      refusals.push_back({address,
                          [&d, address] {
                            // The lambda runs after this loop has ended, so it keeps its own copy
                            // of address and refers to d, which outlives the list. The four texts
                            // are an octet above 255, an IPv6 address, an address with a port, and
                            // a name with a space.
                            d.rbNewSIP->setChecked(true);
                            d.teSIPServerIP->setText(QLatin1String(address));
                            d.teSIPServerPort->setText(QStringLiteral("5060"));
                          },
                          serverText, d.teSIPServerIP});
    for (const TRefusal& r : refusals) {
      valid();
      // The focus starts on OK, as after a real press, so finding it on the field shows that the
      // refusal moved it.
      d.Frame11->CustomAdvGlowButton1->setFocus();
      r.change();
      PressOk(d);
      EXPECT_EQ(LastBox(), r.warning) << r.name;
      // The warning opens at the top left corner of the dialog's frame.
      EXPECT_EQ(boxes_.shown.back().at, d.frameGeometry().topLeft()) << r.name;
      EXPECT_TRUE(d.isVisible()) << r.name;
      EXPECT_EQ(d.focusWidget(), r.field) << r.name;
    }
    // None of the refusals may have reached the server or the table. This is checked before the
    // one valid save, which would hide it.
    EXPECT_TRUE(Sent("ADDLOCALSIPEXTENSION").empty());
    EXPECT_EQ(Count("select count(*) from localsip"), 0);
    valid();
    PressOk(d);
  });
  Click(dm, "CustomAdvGlowButton4");
  EXPECT_EQ(dialogs_.stillOpen, false);
  ASSERT_EQ(Sent("ADDLOCALSIPEXTENSION").size(), 1u);
  const TXmlAttrs add = Sent("ADDLOCALSIPEXTENSION")[0];
  // Names keeps the order, so this fixes the order of the attributes as well as their spelling.
  EXPECT_EQ(Names(add), (std::vector<std::string>{"SIPExtension", "SIPPassword", "UseDefaultServer", "SIPServerIP",
                                                  "SIPServerPort", "SIPLocalPort", "SIPZoneName",
                                                  "PLAYCONNECTSOUNDFILE", "CONNECTSOUNDFILE", "SIPAuthName",
                                                  "SIPDisplayName", "NotificationName", "PAGEANNOUNCEFILE",
                                                  "Amplification"}));
  EXPECT_EQ(Value(add, "SIPZoneName"), "") << "the blank zone item";
  EXPECT_EQ(Value(add, "UseDefaultServer"), "True");
  // With the default server chosen the port goes out as 0, although the settings hold a port for
  // that server.
  EXPECT_EQ(Value(add, "SIPServerPort"), "0");
  EXPECT_EQ(Value(add, "PLAYCONNECTSOUNDFILE"), "False");
  auto* grid = C<QTableWidget>(dm, "LocalSIPExtensionGrid");
  // The new row reaches the grid through events, so the loop keeps handling them until it appears
  // or the wait runs out.
  EXPECT_TRUE(WaitFor([&] {
    DrainEvents();
    return Cell(grid, 0, 0) == "401";
  }));

  // A second one: the next port is proposed; a duplicate is the server's
  // refusal, shown while the dialog stays open for the correction.
  const QString next = QString::number(port.toInt() + 1);
  Answer<TfrmAddLocalSIPExtension>([&](TfrmAddLocalSIPExtension& d) {
    EXPECT_EQ(d.teSIPLocalPort->text(), next);
    d.teSIPExtension->setText(QStringLiteral("401"));
    // Chosen for the refused attempt alone: that request shows the stop choice as "-999STOP", and
    // the corrected one then carries the notification's name.
    d.rbaostopemerg->setChecked(true);
    PressOk(d);
    EXPECT_EQ(LastBox(), "Error: -1561 - SIP extension already exists");
    EXPECT_TRUE(d.isVisible());
    d.rbaostartemerg->setChecked(true);
    // Typed with spaces around, read and stored without them; the password
    // as typed, its blanks a part of it.
    d.teSIPExtension->setText(QStringLiteral(" 402 "));
    d.teSIPAuthName->setText(QStringLiteral("\ta402 "));
    d.teSIPDisplayName->setText(QStringLiteral(" Hall desk "));
    d.teSIPPassword->setText(QStringLiteral(" pw 2 "));
    d.rbNewSIP->setChecked(true);
    d.teSIPServerIP->setText(QStringLiteral(" localhost "));
    d.teSIPServerPort->setText(QStringLiteral("5062 "));
    PressOk(d);
  });
  Click(dm, "CustomAdvGlowButton4");
  EXPECT_FALSE(dialogs_.stillOpen);
  // The first add, the duplicate the server refused, and the corrected one. The indexes 1 and 2
  // below are the last two.
  ASSERT_EQ(Sent("ADDLOCALSIPEXTENSION").size(), 3u);
  EXPECT_EQ(Value(Sent("ADDLOCALSIPEXTENSION")[1], "NotificationName"), "-999STOP");
  EXPECT_EQ(Value(Sent("ADDLOCALSIPEXTENSION")[2], "NotificationName"), "Fire");
  EXPECT_EQ(Count("select count(*) from localsip where sipextension='402' and notificationid>0"), 1);
  EXPECT_EQ(Stored("select sipserverip||':'||sipserverport from localsip where sipextension='402'"),
            "localhost:5062");
  EXPECT_EQ(Value(Sent("ADDLOCALSIPEXTENSION")[2], "SIPExtension"), "402");
  // The brackets and bars make blanks at the ends visible: the names have lost theirs, the
  // password " pw 2 " has kept both.
  EXPECT_EQ(Stored("select '['||sipauthname||'|'||sipdisplayname||'|'||sippassword||']' from localsip "
                   "where sipextension='402'"),
            "[a402|Hall desk| pw 2 ]");

  // Editing the one on the default server: its address is empty and off,
  // the port the usual one; an untouched password keeps the stored one.
  EXPECT_TRUE(WaitFor([&] {
    // Both rows have to be in the grid before one is looked up by its number.
    DrainEvents();
    return grid->rowCount() == 2;
  }));
  SelectRow(dm, "LocalSIPExtensionGrid", QStringLiteral("401"));
  Answer<TfrmAddLocalSIPExtension>([&](TfrmAddLocalSIPExtension& d) {
    EXPECT_EQ(d.teSIPExtension->text(), "401");
    // The number can not be changed in an edit, so the old and the new extension in the request
    // are both 401.
    EXPECT_FALSE(d.teSIPExtension->isEnabled());
    EXPECT_TRUE(d.rbDefault->isChecked());
    EXPECT_EQ(d.teSIPServerIP->text(), "");
    EXPECT_FALSE(d.teSIPServerIP->isEnabled());
    EXPECT_EQ(d.teSIPServerPort->text(), "5060");
    EXPECT_EQ(d.teSIPLocalPort->text(), port);
    // The stored password is not shown. The empty field means no change, which the stored "pw1"
    // confirms at the end.
    EXPECT_EQ(d.teSIPPassword->text(), "");
    // The first extension was saved with the page choice but a blank zone, and it comes back as
    // the wait choice.
    EXPECT_TRUE(d.rbaowait->isChecked());
    d.teSIPDisplayName->setText(QStringLiteral("Front desk"));
    PressOk(d);
  });
  Click(dm, "CustomAdvGlowButton5");
  EXPECT_FALSE(dialogs_.stillOpen);
  ASSERT_EQ(Sent("EDITLOCALSIPEXTENSION").size(), 1u);
  const TXmlAttrs edit = Sent("EDITLOCALSIPEXTENSION")[0];
  EXPECT_EQ(Value(edit, "OldExtension"), "401");
  EXPECT_EQ(Value(edit, "NewExtension"), "401");
  EXPECT_EQ(Stored("select sippassword||'/'||sipdisplayname from localsip where sipextension='401'"),
            "pw1/Front desk");
  Click(dm, "chkEnableSIP");
}

TEST_F(SipDialogs, AllowedExtensionEditsOnlyAChange) {
  ASSERT_FALSE(Start());
  gSettings.SetEnableSIP(true);
  ASSERT_TRUE(Sql("insert into allowedextensions(sipextension) values ('300');"));
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions);
  // Loaded directly, so that the seeded 300 can be selected further down.
  dm->LoadAllowedSIPListGrid(false);
  Answer<TAddAllowedExtension>([&](TAddAllowedExtension& d) {
    EXPECT_EQ(d.windowTitle(), "Add Allowed Extension");
    // With the field empty the dialog warns by itself; the 300 typed next is refused by the
    // server, and 301 then goes through. One dialog stays open for the three attempts.
    PressOk(d);
    EXPECT_EQ(LastBox(), "Please enter a SIP Extension");
    d.teExtension->setText(QStringLiteral("300"));
    PressOk(d);
    EXPECT_EQ(LastBox(), "Error: -1561 - SIP extension already exists");
    EXPECT_TRUE(d.isVisible());
    d.teExtension->setText(QStringLiteral("301"));
    PressOk(d);
  });
  Click(dm, "CustomAdvGlowButton1");
  EXPECT_FALSE(dialogs_.stillOpen);
  // The seeded 300 and the new 301; the two refused attempts left no row.
  EXPECT_EQ(Count("select count(*) from allowedextensions"), 2);

  SelectRow(dm, "AllowedSipExtensionGrid", QStringLiteral("300"));
  Answer<TAddAllowedExtension>([&](TAddAllowedExtension& d) {
    EXPECT_EQ(d.windowTitle(), "Edit Allowed Extension");
    EXPECT_EQ(d.teExtension->text(), "300");
    // OK without a change closes the dialog, and the check after the click shows that no request
    // went out.
    PressOk(d);
  });
  Click(dm, "CustomAdvGlowButton2");
  EXPECT_EQ(dialogs_.stillOpen, false);
  EXPECT_TRUE(Sent("EDITALLOWEDSIPEXTENSION").empty()) << "unchanged: nothing to send";
  Answer<TAddAllowedExtension>([&](TAddAllowedExtension& d) {
    d.teExtension->setText(QStringLiteral("302"));
    PressOk(d);
  });
  // The row of 300 was chosen before the first edit and is not chosen again here.
  Click(dm, "CustomAdvGlowButton2");
  ASSERT_EQ(Sent("EDITALLOWEDSIPEXTENSION").size(), 1u);
  // Compares the whole list, so an extra attribute would fail as well.
  EXPECT_EQ(Sent("EDITALLOWEDSIPEXTENSION")[0], (TXmlAttrs{{"OldExtension", "300"}, {"NewExtension", "302"}}));
  // 300 became 302 and 301 was left alone, so both numbers are found.
  EXPECT_EQ(Count("select count(*) from allowedextensions where sipextension in ('301','302')"), 2);
}

TEST_F(SipDialogs, DestinationNeedsANameAndAVanishedOneClosesItsEdit) {
  ASSERT_FALSE(Start());
  gSettings.SetEnableSIPDest(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPDestinations);
  QPoint expected;
  Answer<TfrmAddDestExt>([&](TfrmAddDestExt& d) {
    auto* add = C<QWidget>(dm, "btnSIPDestAdd");
    expected = DialogAtButton(add->mapToGlobal(add->pos()));
    EXPECT_EQ(d.pos(), expected);
    d.teExtension->setText(QStringLiteral("201"));
    // The number is there but the name is missing, so the dialog refuses it before anything is
    // sent.
    PressOk(d);
    EXPECT_EQ(LastBox(), "Please enter a name for the extension");
    EXPECT_TRUE(Sent("ADDSIPDESTEXTENSION").empty());
    d.teExtName->setText(QStringLiteral("Gym"));
    PressOk(d);
  });
  Click(dm, "btnSIPDestAdd");
  EXPECT_FALSE(dialogs_.stillOpen);
  // Comparing the full list of requests shows at once that there was one, and that it carried
  // these two attributes and nothing more.
  EXPECT_EQ(Sent("ADDSIPDESTEXTENSION"), (std::vector<TXmlAttrs>{{{"SIPEXTENSION", "201"}, {"EXTNAME", "Gym"}}}));

  // The edit reads the stored name; its caption says it edits.
  SelectRow(dm, "sipdestgrid", QStringLiteral("201"));
  Answer<TfrmAddDestExt>([&](TfrmAddDestExt& d) {
    EXPECT_EQ(d.windowTitle(), "Edit Extension");
    EXPECT_EQ(d.teExtension->text(), "201");
    EXPECT_EQ(d.teExtName->text(), "Gym");
    d.teExtName->setText(QStringLiteral("Hall"));
    PressOk(d);
  });
  Click(dm, "btnSIPDestEdit");
  ASSERT_EQ(Sent("EDITSIPDESTEXTENSION").size(), 1u);
  // The old number and the old name go along although the name alone changed from "Gym" to "Hall".
  EXPECT_EQ(Sent("EDITSIPDESTEXTENSION")[0], (TXmlAttrs{{"OLDEXTENSION", "201"}, {"NEWEXTENSION", "201"},
                                                         {"OLDNAME", "Gym"}, {"EXTNAME", "Hall"}}));

  // Removed behind the window: the edit shows the refusal and closes,
  // and the code never becomes the name.
  SelectRow(dm, "sipdestgrid", QStringLiteral("201"));
  // Deleted after the row was selected, so the grid still shows 201 and the edit button opens for
  // a destination that is gone.
  ASSERT_TRUE(Sql("delete from sipdestination;"));
  Answer<TfrmAddDestExt>([&](TfrmAddDestExt& d) {
    // The box is already there when the answer gets the dialog, so the stored name is asked for
    // while the dialog opens.
    EXPECT_TRUE(LastBox().startsWith(QStringLiteral("Error: -2009"))) << LastBox().toStdString();
    EXPECT_EQ(d.teExtName->text(), "");
    // The dialog closes itself through an event, so events have to be handled before it is seen as
    // gone.
    QApplication::processEvents();
    EXPECT_FALSE(d.isVisible());
  });
  Click(dm, "btnSIPDestEdit");
  EXPECT_FALSE(dialogs_.stillOpen);
  // Still the one request of the earlier edit; the failed one sent nothing.
  EXPECT_EQ(Sent("EDITSIPDESTEXTENSION").size(), 1u);
  // Goes through each caught request, whatever its command, because the error code could otherwise
  // have been sent on as a name.
  for (const std::string& r : spy_.Requests()) EXPECT_EQ(r.find("-2009"), std::string::npos) << r;
}

TEST_F(SipDialogs, SendingExtensionEditKeepsItsNumberAndStoredPassword) {
  ASSERT_FALSE(Start());
  gSettings.SetEnableSIPDest(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPDestinations);
  Answer<TfrmAddTHSIPExtension>([&](TfrmAddTHSIPExtension& d) {
    // With no sending extension stored, the proposed port is 6101.
    EXPECT_EQ(d.teSIPLocalPort->text(), "6101");
    PressOk(d);
    EXPECT_EQ(LastBox(), "Please enter a SIP Extension");
    d.teSIPExtension->setText(QStringLiteral("501"));
    // The local port is checked as an answering extension's is.
    for (const char* port : {"0", "65536", ""}) {
      d.teSIPLocalPort->setText(QLatin1String(port));
      // The focus is put on OK again for each port, or the field could still have it from the
      // round before.
      d.Frame11->CustomAdvGlowButton1->setFocus();
      PressOk(d);
      EXPECT_EQ(LastBox(), "Invalid port number. Port number should be between 1 and 65536.") << port;
      EXPECT_EQ(d.focusWidget(), d.teSIPLocalPort) << port;
    }
    EXPECT_TRUE(Sent("ADDTHSIPEXTENSION").empty());
    // The loop left the port empty, so a good one is typed before the save.
    d.teSIPLocalPort->setText(QStringLiteral("6101"));
    d.teSIPPassword->setText(QStringLiteral("s3cret"));
    d.teSIPAuthName->setText(QStringLiteral("auth501"));
    PressOk(d);
  });
  Click(dm, "btnTHSIPAdd");
  EXPECT_FALSE(dialogs_.stillOpen);
  ASSERT_EQ(Count("select count(*) from siplocaloutext where sipextension='501' and siplocalport=6101"), 1);
  // Opened just to read the proposal. OK is not pressed, so no second extension is stored.
  Answer<TfrmAddTHSIPExtension>([&](TfrmAddTHSIPExtension& d) {
    EXPECT_EQ(d.teSIPLocalPort->text(), "6102") << "the port above the highest";
  });
  Click(dm, "btnTHSIPAdd");

  // Read again directly so that 501 is in the grid when its row is looked up.
  dm->LoadTHSIPListGrid(false);
  SelectRow(dm, "THSIPExtensionGrid", QStringLiteral("501"));
  Answer<TfrmAddTHSIPExtension>([&](TfrmAddTHSIPExtension& d) {
    EXPECT_EQ(d.teSIPExtension->text(), "501");
    EXPECT_FALSE(d.teSIPExtension->isEnabled());
    EXPECT_EQ(d.teSIPPassword->text(), "");
    EXPECT_EQ(d.teSIPAuthName->text(), "auth501");
    d.teSIPLocalPort->setText(QStringLiteral("6111"));
    PressOk(d);
  });
  Click(dm, "btnTHSIPEdit");
  EXPECT_FALSE(dialogs_.stillOpen);
  ASSERT_EQ(Sent("EDITTHSIPEXTENSION").size(), 1u);
  const TXmlAttrs edit = Sent("EDITTHSIPEXTENSION")[0];
  EXPECT_EQ(Value(edit, "OldExtension"), "501");
  EXPECT_EQ(Value(edit, "NewExtension"), "501");
  // The password goes out empty and the server keeps the one it has, as the stored "s3cret" beside
  // the new port 6111 shows.
  EXPECT_EQ(Value(edit, "SIPPassword"), "");
  EXPECT_EQ(Stored("select sippassword||'/'||siplocalport from siplocaloutext where sipextension='501'"),
            "s3cret/6111");
}

TEST_F(SipDialogs, AnsweringSideSettingsCheckEveryFieldBeforeAnyChanges) {
  ASSERT_FALSE(Start());
  gSettings.SetEnableSIP(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions);
  // A copy taken before the dialog opens. Comparing with it later covers the whole set of values,
  // not just the three fields that are typed.
  const TServerSettings::Values before = gSettings.Snapshot();
  Answer<TfrmSIPAdvancedSettings>([&](TfrmSIPAdvancedSettings& d) {
    EXPECT_EQ(d.tePCRTPPort->text(), QString::number(before.SIPPCRTPPort));
    // Each row has one bad value beside two good ones. 0 is accepted for both timeouts although 14
    // is not, and for the page timeout 6001 is refused while 6000 is stored further down.
    const struct {
      const char* page;
      const char* code;
      const char* pcPort;
      const char* warning;
      QWidget* field;
    } refused[] = {
        {"14", "0", "9000", "Invalid SIP Page Timeout", d.teSIPPageTimeout},
        {"6001", "0", "9000", "Invalid SIP Page Timeout", d.teSIPPageTimeout},
        {"", "0", "9000", "Invalid SIP Page Timeout", d.teSIPPageTimeout},
        {"0", "601", "9000", "Invalid SIP Code Timeout", d.teSIPCodeTimeout},
        {"0", "14", "9000", "Invalid SIP Code Timeout", d.teSIPCodeTimeout},
        {"0", "0", "0", "PC Client RTP Port should be between 1 and 65535", d.tePCRTPPort},
        {"0", "0", "", "Invalid PC Client RTP Port", d.tePCRTPPort},
    };
    d.rbPCUseRTP->setChecked(true);
    for (const auto& r : refused) {
      // The three fields are written in each round, so the bad value of the round before is gone.
      d.teSIPPageTimeout->setText(QLatin1String(r.page));
      d.teSIPCodeTimeout->setText(QLatin1String(r.code));
      d.tePCRTPPort->setText(QLatin1String(r.pcPort));
      d.Frame11->CustomAdvGlowButton1->setFocus();
      PressOk(d);
      EXPECT_EQ(LastBox(), r.warning) << r.page << "/" << r.code << "/" << r.pcPort;
      EXPECT_TRUE(d.isVisible());
      EXPECT_EQ(d.focusWidget(), r.field) << r.page << "/" << r.code << "/" << r.pcPort;
    }
    EXPECT_TRUE(Sent("UPDATESIPADVANCEDSETTINGS").empty());
    // The fields before the refused one were good in some rows. They too must not have been
    // stored, so the checks come before the first change.
    EXPECT_TRUE(gSettings.Snapshot() == before) << "a refused field changed a setting";
    d.tePCRTPPort->setText(QStringLiteral("9000"));
    d.teSIPPageTimeout->setText(QStringLiteral("0"));
    d.teSIPCodeTimeout->setText(QStringLiteral("0"));
    PressOk(d);
  });
  Click(dm, "AdvGlowButton1");
  EXPECT_FALSE(dialogs_.stillOpen);
  ASSERT_EQ(Sent("UPDATESIPADVANCEDSETTINGS").size(), 1u);
  EXPECT_EQ(Value(Sent("UPDATESIPADVANCEDSETTINGS")[0], "SIPPageTimeout"), "0");
  EXPECT_EQ(Value(Sent("UPDATESIPADVANCEDSETTINGS")[0], "SIPCodeTimeout"), "0");
  EXPECT_EQ(gSettings.SIPPCRTPPort(), 9000);

  // PCM checks the UDP port too; its own port and format travel as text.
  Answer<TfrmSIPAdvancedSettings>([&](TfrmSIPAdvancedSettings& d) {
    d.rbBarixUsePCM->click();
    // Choosing PCM takes the mark off UDP, so the formats exclude each other.
    EXPECT_FALSE(d.rbBarixUseUDP->isChecked());
    // PCM is the chosen format, yet a UDP port of 0 is still refused.
    d.teBarixUDPPort->setText(QStringLiteral("0"));
    PressOk(d);
    EXPECT_EQ(LastBox(), "Barix UDP Port should be between 1 and 65535");
    d.teBarixUDPPort->setText(QStringLiteral("3030"));
    d.teBarixSIPPCMPort->setText(QStringLiteral("4141"));
    d.teSIPPageTimeout->setText(QStringLiteral("6000"));
    PressOk(d);
  });
  Click(dm, "AdvGlowButton1");
  ASSERT_EQ(Sent("UPDATESIPADVANCEDSETTINGS").size(), 2u);
  const TXmlAttrs pcm = Sent("UPDATESIPADVANCEDSETTINGS")[1];
  // The format travels as the word "PCM" but is held in the settings as the number 2.
  EXPECT_EQ(Value(pcm, "SIPBARIXFORMAT"), "PCM");
  // Chosen in the first dialog and not touched in this one, so it was loaded from the settings and
  // sent again.
  EXPECT_EQ(Value(pcm, "SIPPCUSERTP"), "True");
  EXPECT_EQ(Value(pcm, "SIPPageTimeout"), "6000");
  EXPECT_EQ(gSettings.SIPBarixFormat(), 2);
  EXPECT_EQ(gSettings.SIPBarixPCMPort(), 4141);
  EXPECT_EQ(gSettings.SIPPageTimeout(), 6000);
}

TEST_F(SipDialogs, CallingSideSettingsTravelInTheirWireForms) {
  ASSERT_FALSE(Start());
  gSettings.SetEnableSIPDest(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPDestinations);
  // Used twice: to show that refusals change nothing, and to know the post-delay that the request
  // should carry.
  const TServerSettings::Values before = gSettings.Snapshot();
  Answer<TfrmAdvancedSIP>([&](TfrmAdvancedSIP& d) {
    // Most values are one step outside a limit the warning names: 19 below 20, 10001 above 10000,
    // 3601 above 3600. An empty starting port gets a text of its own, different from a number out
    // of range.
    const TRefusal refused[] = {
        {"starting port 19", [&] { d.telrtpstartingport->setText(QStringLiteral("19")); },
         QStringLiteral("Port should be between 20 and 65535"), d.telrtpstartingport},
        {"starting port none", [&] { d.telrtpstartingport->clear(); }, QStringLiteral("Invalid starting RTP Port"),
         d.telrtpstartingport},
        {"pre-delay", [&] { d.tePreDelay->setText(QStringLiteral("10001")); },
         QStringLiteral("Warning: Invalid delay value.  Must be a number from 0 to 10000"), d.tePreDelay},
        {"post-delay", [&] { d.tePostDelay->setText(QStringLiteral("10001")); },
         QStringLiteral("Warning: Invalid delay value.  Must be a number from 0 to 10000"), d.tePostDelay},
        {"packet", [&] { d.tePacketLength->setText(QStringLiteral("19")); },
         QStringLiteral("Warning: Invalid packet length.  Must be a number from 20 to 100"), d.tePacketLength},
        {"interval", [&] { d.teregistrationinterval->setText(QStringLiteral("29")); },
         QStringLiteral("Invalid registration interval"), d.teregistrationinterval},
        {"keep-alive", [&] { d.tekeepaliveinterval->setText(QStringLiteral("3601")); },
         QStringLiteral("Invalid keep-alive interval.  Must be a number from 0 to 3600"), d.tekeepaliveinterval},
    };
    // The dialog's own value is kept, because the post-delay case overwrites it and the request is
    // later compared with the stored setting.
    const QString postDelay = d.tePostDelay->text();
    for (const TRefusal& r : refused) {
      // Each field that a refusal can spoil is reset before the next one, so one bad value stands
      // in the dialog at a time.
      d.tePreDelay->setText(QStringLiteral("0"));
      d.tePacketLength->setText(QStringLiteral("60"));
      d.teregistrationinterval->setText(QStringLiteral("1200"));
      d.telrtpstartingport->setText(QStringLiteral("20"));
      d.tekeepaliveinterval->setText(QStringLiteral("25"));
      d.tePostDelay->setText(postDelay);
      d.Frame11->CustomAdvGlowButton1->setFocus();
      r.change();
      PressOk(d);
      EXPECT_EQ(LastBox(), r.warning) << r.name;
      EXPECT_EQ(d.focusWidget(), r.field) << r.name;
    }
    EXPECT_TRUE(Sent("SETSIPADVANCEDSETTINGS").empty());
    EXPECT_TRUE(gSettings.Snapshot() == before);
    // The last round left the keep-alive at 3601, which is replaced here. The pre-delay 0, the
    // packet length 60 and the starting port 20 are still those of the reset above, and they turn
    // up in the request.
    d.teregistrationinterval->setText(QStringLiteral("1200"));
    d.tekeepaliveinterval->setText(QStringLiteral("0"));
    d.chkSendDTMFInBand->setChecked(true);
    d.chkEarlyMedia->setChecked(true);
    d.chkUseCompactHeaders->setChecked(true);
    d.chkSendRTCP->setChecked(false);
    // The colons and the semicolon have to arrive unchanged, in the request and in the settings.
    d.teSIPDestOutboundProxy->setText(QStringLiteral("sip:127.0.0.1:5070;lr"));
    PressOk(d);
  });
  Click(dm, "btnAdvancedSIP");
  EXPECT_FALSE(dialogs_.stillOpen);
  ASSERT_EQ(Sent("SETSIPADVANCEDSETTINGS").size(), 1u);
  // Yes and no have more than one form here: RTCP travels as "False", early media and compact
  // headers as "-1" for yes, and in-band DTMF as "1". The rest go as plain text.
  EXPECT_EQ(Sent("SETSIPADVANCEDSETTINGS")[0],
            (TXmlAttrs{{"SIPPREDELAY", "0"},
                       {"SIPPOSTDELAY", std::to_string(before.SIPPOSTDELAY)},
                       {"SIPPACKETSIZE", "60"},
                       {"STARTINGRTPPORT", "20"},
                       {"SIPSENDRTCP", "False"},
                       {"SIPDTMFFORMAT", "1"},
                       {"SIPUSEEARLYMEDIA", "-1"},
                       {"SIPDESTUSECOMPACTHEADERS", "-1"},
                       {"SIPDESTREGINTERVAL", "1200"},
                       {"SIPDESTOUTBOUNDPROXY", "sip:127.0.0.1:5070;lr"},
                       {"SIPKEEPALIVEINTERVAL", "0"}}));
  // Read anew after the save, to show that the values came back from their wire forms as numbers
  // and booleans.
  const TServerSettings::Values after = gSettings.Snapshot();
  EXPECT_EQ(after.StartingRTPPort, 20);
  EXPECT_EQ(after.SIPDTMFFORMAT, 1);
  EXPECT_TRUE(after.UseEarlyMedia);
  EXPECT_TRUE(after.SIPDestUseCompactHeaders);
  EXPECT_FALSE(after.SIPSendRTCP);
  EXPECT_EQ(after.SIPDestOutboundProxy, "sip:127.0.0.1:5070;lr");
  EXPECT_EQ(after.SIPKeepAliveInterval, 0);
}

// The row an add or edit dialog saved becomes its grid's current row and
// the grid takes the focus: a screen reader names the row saved, not the
// first one or the button again.
TEST_F(SipDialogs, TheRowADialogSavedIsItsGridsCurrentRow) {
  ASSERT_FALSE(Start());
  gSettings.Update([](TServerSettings::Values& v) {
    v.EnableSIP = true;
    v.EnableSIPDest = true;
  });
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  using P = TfrmDeviceManager::TPage;
  // One add or edit: the page and button that open the dialog, what is typed, and the key that
  // should be current in the grid afterwards. The cases share one database and build on each
  // other: 220 is added, 150 goes in before it, then 220 is renumbered to 120.
  const struct {
    const char* name;
    P page;
    const char* grid;
    const char* button;
    const char* select;  // the row chosen before an edit
    // The casts inside are made to a reference, so a dialog of another type throws instead of
    // giving a null pointer.
    std::function<void(TDeviceDialog&)> fill;
    const char* key;
    const char* event = nullptr;  // the server's word that redraws the list
  } cases[] = {
      {"a destination added", P::SIPDestinations, "sipdestgrid", "btnSIPDestAdd", nullptr,
       [](TDeviceDialog& d) {
         auto& e = dynamic_cast<TfrmAddDestExt&>(d);
         e.teExtension->setText(QStringLiteral("220"));
         e.teExtName->setText(QStringLiteral("Gym"));
       },
       "220"},
      {"another, listed before it", P::SIPDestinations, "sipdestgrid", "btnSIPDestAdd", nullptr,
       [](TDeviceDialog& d) {
         // 150 is listed before 220, so a grid that stayed on its old row or went to its last one
         // would be caught.
         auto& e = dynamic_cast<TfrmAddDestExt&>(d);
         e.teExtension->setText(QStringLiteral("150"));
         e.teExtName->setText(QStringLiteral("Hall"));
       },
       "150"},
      {"a destination renumbered", P::SIPDestinations, "sipdestgrid", "btnSIPDestEdit", "220",
       [](TDeviceDialog& d) { dynamic_cast<TfrmAddDestExt&>(d).teExtension->setText(QStringLiteral("120")); }, "120"},
      {"a sending extension added", P::SIPDestinations, "THSIPExtensionGrid", "btnTHSIPAdd", nullptr,
       [](TDeviceDialog& d) { dynamic_cast<TfrmAddTHSIPExtension&>(d).teSIPExtension->setText(QStringLiteral("6101")); },
       "6101"},
      {"an allowed extension added", P::SIPExtensions, "AllowedSipExtensionGrid", "CustomAdvGlowButton1", nullptr,
       [](TDeviceDialog& d) { dynamic_cast<TAddAllowedExtension&>(d).teExtension->setText(QStringLiteral("301")); },
       "301", "SIPALLOWEDEXTENSIONUPDATED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dm->ShowFamilyPage(c.page);
    if (c.select) SelectRow(dm, c.grid, QLatin1String(c.select));
    // The focus starts on the button, so finding it in the grid later shows that it was moved
    // there.
    C(dm, c.button)->setFocus();
    // Asks for the common base type because the cases open different dialogs; fill then casts to
    // the one it expects.
    Answer<TDeviceDialog>([&](TDeviceDialog& d) {
      c.fill(d);
      PressOk(d);
    });
    Click(dm, c.button);
    EXPECT_FALSE(dialogs_.stillOpen);
    // A list the server's event redraws gets it now.
    if (c.event) dm->DeviceEvent(c.event);
    auto* grid = C<QTableWidget>(dm, c.grid);
    ASSERT_NE(grid, nullptr);
    // The row is found by its key and not by its number, since a new or renumbered row lands where
    // the sort order puts it.
    EXPECT_EQ(Cell(grid, grid->currentRow(), 0).toStdString(), c.key);
    EXPECT_EQ(dm->focusWidget(), grid);
  }
}

TEST_F(SipDialogs, TheBarixFormatsAreOneRadioGroupOfOneTabStop) {
  ASSERT_FALSE(Start());
  gSettings.SetEnableSIP(true);
  // Format 1 is RTP, the middle button. Starting there tells the chosen button apart from the
  // first one of the group.
  gSettings.SetSIPBarixFormat(1);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions);
  Answer<TfrmSIPAdvancedSettings>([&](TfrmSIPAdvancedSettings& d) {
    // In the order the arrow keys walk them, which the steps below depend on.
    QRadioButton* const formats[] = {d.rbBarixUseUDP, d.rbBarixUseRTP, d.rbBarixUsePCM};
    for (QRadioButton* r : formats)
      EXPECT_EQ(QAccessible::queryAccessibleInterface(r)->role(), QAccessible::RadioButton)
          << r->objectName().toStdString();
    // Focus and keys are dependable once the window is active, so the test waits for that before
    // pressing any.
    d.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&d));
    // A function and not a stored pointer, because each key press may move the focus.
    const auto focus = [&] { return d.focusWidget(); };
    // Tab from the field before the group lands on the chosen format, and
    // the next Tab leaves the group.
    d.tePCUDPPort->setFocus(Qt::TabFocusReason);
    // An ASSERT, because the Tab steps below mean nothing from another starting point.
    ASSERT_EQ(focus(), d.tePCUDPPort);
    QTest::keyClick(focus(), Qt::Key_Tab);
    ASSERT_EQ(focus(), d.rbBarixUseRTP) << (focus() ? focus()->objectName().toStdString() : "none");
    // The arrows choose.
    QTest::keyClick(focus(), Qt::Key_Down);
    // Down from RTP goes to PCM, and the arrow both moves the focus and makes the choice.
    EXPECT_EQ(focus(), d.rbBarixUsePCM);
    EXPECT_TRUE(d.rbBarixUsePCM->isChecked());
    EXPECT_FALSE(d.rbBarixUseRTP->isChecked());
    // Two steps up: from PCM to RTP, then to UDP.
    QTest::keyClick(focus(), Qt::Key_Up);
    QTest::keyClick(focus(), Qt::Key_Up);
    EXPECT_EQ(focus(), d.rbBarixUseUDP);
    EXPECT_TRUE(d.rbBarixUseUDP->isChecked());
    QTest::keyClick(focus(), Qt::Key_Tab);
    EXPECT_EQ(focus(), d.teBarixUDPPort);
    // Back by Shift+Tab: the chosen format again, not the group's first.
    d.rbBarixUsePCM->click();
    // click() by itself does not move the focus, so Shift+Tab starts from the UDP port field and
    // has to find PCM, the last of the three.
    QTest::keyClick(focus(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focus(), d.rbBarixUsePCM);
    // The chosen one stays chosen by a second click.
    d.rbBarixUsePCM->click();
    // A plain check box would be cleared by the second click.
    EXPECT_TRUE(d.rbBarixUsePCM->isChecked());
    // PCM is the chosen format, so its own port is filled in before OK.
    d.teBarixSIPPCMPort->setText(QStringLiteral("4141"));
    PressOk(d);
  });
  Click(dm, "AdvGlowButton1");
  EXPECT_FALSE(dialogs_.stillOpen);
  ASSERT_EQ(Sent("UPDATESIPADVANCEDSETTINGS").size(), 1u);
  EXPECT_EQ(Value(Sent("UPDATESIPADVANCEDSETTINGS")[0], "SIPBARIXFORMAT"), "PCM");
}

TEST_F(SipDialogs, ThePagesApplyRefusePort65536AndAnAddressOfNoneWithTheFocusOnTheField) {
  ASSERT_FALSE(Start());
  gSettings.SetEnableSIP(true);
  gSettings.SetEnableSIPDest(true);
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  const QString portRange = QStringLiteral("Invalid port number. Port number should be between 1 and 65536.");
  const QString server = QStringLiteral("Invalid SIP server IP/hostname. Can not be blank.");
  // One wrong value for each case beside a good one: with port 65536 the address is valid, and
  // with a bad address the port is 5060. field names the edit that should end up with the focus.
  const struct {
    const char* what;
    TfrmDeviceManager::TPage page;
    const char* portEdit;
    const char* serverEdit;
    const char* port;
    const char* address;
    const char* apply;
    QString warning;
    const char* field;
  } cases[] = {
      {"extensions, port 65536", TfrmDeviceManager::TPage::SIPExtensions, "teSIPServerPort", "tesipserverip", "65536",
       "127.0.0.1", "btnApplySIPSettings", portRange, "teSIPServerPort"},
      {"extensions, 999.1.1.1", TfrmDeviceManager::TPage::SIPExtensions, "teSIPServerPort", "tesipserverip", "5060",
       "999.1.1.1", "btnApplySIPSettings", server, "tesipserverip"},
      {"extensions, fe80::1", TfrmDeviceManager::TPage::SIPExtensions, "teSIPServerPort", "tesipserverip", "5060",
       "fe80::1", "btnApplySIPSettings", server, "tesipserverip"},
      {"destinations, a port after the address", TfrmDeviceManager::TPage::SIPDestinations, "teSIPDestPort",
       "teSIPDestServerIP", "5060", "10.0.0.9:5060", "btnApplySIPDestServer", server, "teSIPDestServerIP"},
      {"destinations, port 65536", TfrmDeviceManager::TPage::SIPDestinations, "teSIPDestPort", "teSIPDestServerIP",
       "65536", "127.0.0.1", "btnApplySIPDestServer", portRange, "teSIPDestPort"},
      {"destinations, no server", TfrmDeviceManager::TPage::SIPDestinations, "teSIPDestPort", "teSIPDestServerIP",
       "5060", "", "btnApplySIPDestServer", server, "teSIPDestServerIP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dm->ShowFamilyPage(c.page);
    C<QLineEdit>(dm, c.portEdit)->setText(QLatin1String(c.port));
    C<QLineEdit>(dm, c.serverEdit)->setText(QLatin1String(c.address));
    // The focus starts on the apply button, so that finding it on the edit shows the refusal moved
    // it.
    C<QPushButton>(dm, c.apply)->setFocus();
    Click(dm, c.apply);
    EXPECT_EQ(LastBox(), c.warning);
    EXPECT_EQ(dm->focusWidget(), C<QWidget>(dm, c.field));
  }
  // A blank inside a domain would make every REGISTER unreadable.
  const struct {
    // The same set of widgets for each of the two pages, so one loop can put a domain through
    // both.
    const char* what;
    TfrmDeviceManager::TPage page;
    const char* portEdit;
    const char* serverEdit;
    const char* domainEdit;
    const char* apply;
  } domains[] = {
      {"extensions", TfrmDeviceManager::TPage::SIPExtensions, "teSIPServerPort", "tesipserverip", "teSIPDomain",
       "btnApplySIPSettings"},
      {"destinations", TfrmDeviceManager::TPage::SIPDestinations, "teSIPDestPort", "teSIPDestServerIP",
       "teSIPDestDomain", "btnApplySIPDestServer"},
  };
  // Every kind of blank counts, a no-break space and a tab too. A domain is
  // a host name: a character the eye cannot see, or anything else none
  // holds, is refused as well. Either is refused before anything is stored.
  const QString spaces = QStringLiteral("Invalid domain. A domain can not hold spaces.");
  const QString noHost =
      QStringLiteral("Invalid domain. A domain is a host name or an IPv4 address: letters, digits, hyphens and dots.");
  const struct {
    QString domain;
    QString warning;
  } refused[] = {
      {QStringLiteral(" school lan "), spaces},         {QStringLiteral("school\u00a0lan"), spaces},
      {QStringLiteral("school\tlan\u00a0"), spaces},     {QStringLiteral("school\u200blan"), noHost},
      {QStringLiteral("school.lan\u200b"), noHost},      {QStringLiteral("school_lan"), noHost},
      {QStringLiteral("10.0.0.5:5060"), noHost},
  };
  // The test flips this box before a refused apply; an unchanged setting then proves that the
  // refusal came before anything was stored.
  const bool compactBefore = gSettings.SIPUseCompactHeaders();
  for (const auto& bad : refused)
    for (const auto& c : domains) {
      SCOPED_TRACE(std::string(c.what) + " " + bad.domain.toStdString());
      dm->ShowFamilyPage(c.page);
      // The port and the address are made good, so the domain is the sole reason for a refusal.
      C<QLineEdit>(dm, c.portEdit)->setText(QStringLiteral("5060"));
      C<QLineEdit>(dm, c.serverEdit)->setText(QStringLiteral("127.0.0.1"));
      C<QLineEdit>(dm, c.domainEdit)->setText(bad.domain);
      // The box belongs to the extensions page, so it is flipped there alone, but the setting is
      // checked in both rounds.
      if (c.page == TfrmDeviceManager::TPage::SIPExtensions)
        C<QCheckBox>(dm, "chkSIPUseCompactHeaders")->setChecked(!compactBefore);
      C<QPushButton>(dm, c.apply)->setFocus();
      Click(dm, c.apply);
      EXPECT_EQ(LastBox(), bad.warning);
      EXPECT_EQ(dm->focusWidget(), C<QWidget>(dm, c.domainEdit));
      EXPECT_EQ(gSettings.SIPUseCompactHeaders(), compactBefore);
    }
  // Put back so that the accepted apply below does not change the setting as a side effect.
  C<QCheckBox>(dm, "chkSIPUseCompactHeaders")->setChecked(compactBefore);
  // Seven domains on two pages, so fourteen refused tries, and not one request among them or the
  // earlier cases.
  EXPECT_TRUE(Sent("SIPSETOPTIONS").empty());
  EXPECT_TRUE(Sent("SIPDESTSETOPTIONS").empty());

  // Blanks around a domain go, as around every typed value: with them the
  // extensions lost their registration.
  for (const auto& c : domains) {
    SCOPED_TRACE(c.what);
    dm->ShowFamilyPage(c.page);
    C<QLineEdit>(dm, c.serverEdit)->setText(QStringLiteral(" 127.0.0.1 "));
    C<QLineEdit>(dm, c.domainEdit)->setText(QStringLiteral(" school.lan\t\u00a0"));
    Click(dm, c.apply);
    // The fields are rewritten with the trimmed text, so the operator sees what was stored. The
    // tab and the no-break space at the end of the domain go as well.
    EXPECT_EQ(C<QLineEdit>(dm, c.serverEdit)->text(), "127.0.0.1");
    EXPECT_EQ(C<QLineEdit>(dm, c.domainEdit)->text(), "school.lan");
  }
  // One request for each page from the loop above, the first of either command in this test.
  ASSERT_EQ(Sent("SIPSETOPTIONS").size(), 1u);
  EXPECT_EQ(Value(Sent("SIPSETOPTIONS")[0], "SIPSERVERIP"), "127.0.0.1");
  EXPECT_EQ(Value(Sent("SIPSETOPTIONS")[0], "SIPDOMAIN"), "school.lan");
  ASSERT_EQ(Sent("SIPDESTSETOPTIONS").size(), 1u);
  EXPECT_EQ(Value(Sent("SIPDESTSETOPTIONS")[0], "SIPDOMAIN"), "school.lan");
  EXPECT_EQ(gSettings.SIPDomain(), "school.lan");
  EXPECT_EQ(gSettings.SIPDestDomain(), "school.lan");
  // Cleared so that the count and the index 0 below belong to the next apply and not to the one
  // before.
  spy_.Clear();

  // Spaces around the texts are read as the dialogs read them: not at all.
  dm->ShowFamilyPage(TfrmDeviceManager::TPage::SIPExtensions);
  // A blank before the port and one after the address. The port would not fit the strict number
  // form expected in the request, "5062", if its blank were kept.
  C<QLineEdit>(dm, "teSIPServerPort")->setText(QStringLiteral(" 5062"));
  C<QLineEdit>(dm, "tesipserverip")->setText(QStringLiteral("localhost "));
  Click(dm, "btnApplySIPSettings");
  ASSERT_EQ(Sent("SIPSETOPTIONS").size(), 1u);
  EXPECT_EQ(Value(Sent("SIPSETOPTIONS")[0], "SIPSERVERIP"), "localhost");
  EXPECT_EQ(Value(Sent("SIPSETOPTIONS")[0], "SIPSERVERPORT"), "5062");
  EXPECT_EQ(gSettings.SIPServerIP(), "localhost");
  EXPECT_EQ(C<QLineEdit>(dm, "tesipserverip")->text(), "localhost");
}
