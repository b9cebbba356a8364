// The device manager tests' shared parts: canned server replies, the
// request literals and the window fixture over the real server.
#pragma once

#include <QAbstractButton>
#include <QTableWidget>

#include <map>
#include <string>
#include <vector>

#include "ui/devices/devicelists.h"
#include "ui/devices/devicemanager.h"
#include "ui/guiharness.h"

namespace {

// Answers chosen commands with a reply of the test's and passes the rest on.
class TCannedSender final : public TCommandSender {
 public:
  // Keeps a reference to the next sender without owning it, so that sender must outlive this one.
  explicit TCannedSender(TCommandSender& next) : next_(next) {}
  // The command name alone decides: a command found in replies is counted and answered here and
  // never reaches the next sender.
  std::string Send(const std::string& request) override {
    const TRequestReader r(request);
    const auto it = replies.find(r.CommandName());
    if (it == replies.end()) return next_.Send(request);
    ++answered[it->first];
    return it->second;
  }
  // Whole reply texts by command name, looked up at each Send, so a test can change a reply
  // between two requests.
  std::map<std::string, std::string> replies;
  // Counts canned answers only; a command passed on to the next sender leaves no entry.
  std::map<std::string, int> answered;

 private:
  TCommandSender& next_;
};

// The count is given apart from the items, so a reply can state a number that does not match its
// entries. Items go in as they are, without escaping.
inline std::string ListReply(const std::string& command, const std::string& count, const std::string& items) {
  return "<THAPPSERVER><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND NAME=\"" + command +
         "\"></THCOMMAND><COUNT>" + count + "</COUNT>" + items + "</THAPPSERVER>";
}

// Builds the exact text a request is compared with; params is the complete PARAMETERS element.
inline std::string Literal(const std::string& command, const std::string& params, const std::string& object = "DEVICEMANAGER") {
  return "<THAPPCLIENT><THOBJECT NAME=\"" + object + "\"></THOBJECT><THCOMMAND NAME=\"" + command +
         "\"></THCOMMAND>" + params + "</THAPPCLIENT>";
}

// Reaches widgets by object name and checks what the window sends through watched_, which a test
// may point at a spy of its own as long as it puts it back.
class DeviceManager : public TGuiTest {
 protected:
  // Starts the program only if the test has not done so, which lets a test start it first and
  // change settings before the window exists. Gives null when the start fails.
  TfrmDeviceManager* Open() {
    if (!gui_ && Start()) return nullptr;
    Main().OpenChild(QStringLiteral("DeviceManager1"));
    return DeviceManagerWindow(Main());
  }
  // The default type covers push buttons and check boxes alike. A missing widget is recorded as a
  // failure and null is returned, so the test goes on.
  template <class T = QAbstractButton>
  T* C(TfrmDeviceManager* dm, const char* name) {
    T* w = dm->findChild<T*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Qt ignores click() on a disabled button without a word, so the enabled check turns that into a
  // failure. A failed assertion leaves this helper, not the calling test.
  void Click(TfrmDeviceManager* dm, const char* name) {
    QAbstractButton* b = C(dm, name);
    ASSERT_NE(b, nullptr) << name;
    ASSERT_TRUE(b->isEnabled()) << name;
    b->click();
  }
  // A cell without an item reads as an empty string.
  static QString Cell(QTableWidget* g, int row, int col) {
    const QTableWidgetItem* item = g->item(row, col);
    return item ? item->text() : QString();
  }
  // The requests since the last Clear whose command is this one.
  std::vector<std::string> SentOf(const std::string& command) {
    std::vector<std::string> out;
    for (const std::string& r : watched_->Requests())
      if (TRequestReader(r).CommandName() == command) out.push_back(r);
    return out;
  }
  // Started, with multicast group G1 (on this Polycom channel) and SIP
  // destination 201 stored and both families on.
  void StartWithGroupAndDestination(int channel) {
    ASSERT_FALSE(Start());
    // The rows go in after the start and before the families are switched on.
    ASSERT_TRUE(Sql("insert into multicast(multicastname,ipaddress,interfaceip,multicastport,ttl,polycomchannel) "
                    "values ('G1','239.1.1.1','',5004,1," + std::to_string(channel) + ");"
                    "insert into sipdestination(extension,name,zone,usedefaultsipserver) values ('201','Gym','',1);"));
    gSettings.Update([](TServerSettings::Values& s) {
      s.EnableMultiCast = true;
      s.EnableSIPDest = true;
    });
  }
  // The spy the window's requests pass.
  TCommandSpy* watched_ = &spy_;
  // Gives the first column of the first row, or -1 when opening, preparing or stepping fails, so
  // an empty table's 0 stays distinct from an error.
  long long Count(const std::string& sql) {
    sqlite3* conn = nullptr;
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_open(db().c_str(), &conn) == SQLITE_OK &&
        sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    // The statement goes first because SQLite refuses to close a connection that still has one;
    // both calls accept null.
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return n;
  }
};

inline std::string StatusOK(const std::string& command) {
  return "<THAPPSERVER><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND NAME=\"" + command +
         "\"></THCOMMAND><STATUS VALUE=\"S\" CODE=\"0\" MESSAGE=\"OK\"/></THAPPSERVER>";
}
inline std::string StatusError(const std::string& command) {
  return "<THAPPSERVER><THOBJECT NAME=\"DEVICEMANAGER\"></THOBJECT><THCOMMAND NAME=\"" + command +
         "\"></THCOMMAND><STATUS VALUE=\"E\" CODE=\"-1\" MESSAGE=\"busy\"/></THAPPSERVER>";
}
// Only the first client's M follows the argument. The second is fixed, with a P that is not a
// number.
inline std::string BarixList(const std::string& monitor) {
  return ListReply("LISTBARIXCLIENTS", "2",
                   "<CLIENT N=\"Bell 1\" I=\"127.0.0.1\" C=\"Yes\" M=\"" + monitor +
                       "\" P=\"12302\"/><CLIENT N=\"Bell 2\" I=\"127.0.0.2\" C=\"No\" M=\"False\" P=\"x\"/>");
}

}  // namespace
