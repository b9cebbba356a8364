// Barix discovery: the reply parser, and a search against a responder on
// the loopback that answers as three units.
#include <QAccessible>
#include <QPushButton>
#include <QTest>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include "ui/devices/barixdiscovery.h"

namespace {

// A reply as a unit sends it: 5 bytes, MAC, IP, a device field of n bytes,
// then a block of m bytes whose third byte is the type, then 1 byte, minor,
// major.
QByteArray Reply(const QByteArray& mac, const QByteArray& ip, int n, int type, int minor, int major) {
  // These five bytes are left zero, and the cases below must parse all the same: the parser does
  // not depend on them.
  QByteArray d(5, '\0');
  d += mac;
  d += ip;
  d += char(n);
  d += QByteArray(n, 'x');
  const int m = 4;
  d += char(m);
  d += char(0);
  d += char(0);
  d += char(type);
  d += char(0);
  d += char(0);  // not read
  d += char(minor);
  d += char(major);
  return d;
}

// The length has to be given: the first byte is zero, and without a length the array would end
// there and be empty.
const QByteArray kMac("\x00\x08\xE1\x01\x0A\xFF", 6);

}  // namespace

TEST(BarixDiscovery, RepliesParsed) {
  // With a device field of 3 bytes the whole reply is 5+6+4+1+3+1+4+3 = 27 bytes. The version
  // reads major then minor, the minor as two hex digits: 0x02 and 0x01 give 2.01, and 0x1A gives
  // 2.1A.
  const QByteArray full = Reply(kMac, QByteArray("\x0A\x00\x00\x02", 4), 3, 93, 0x01, 0x02);
  struct {
    const char* what;
    QByteArray datagram;
    std::optional<TBarixDiscoveryRecord> expected;
  } const kCases[] = {
      {"15 bytes", full.left(15), std::nullopt},
      {"16 bytes", full.left(16), TBarixDiscoveryRecord{"00-08-E1-01-0A-FF", "10.0.0.2", "", ""}},
      {"whole", full, TBarixDiscoveryRecord{"00-08-E1-01-0A-FF", "10.0.0.2", "2.01", "Barionet 100"}},
      {"type 10", Reply(kMac, QByteArray("\xC0\xA8\x01\x05", 4), 0, 10, 0x1A, 0x02),
       TBarixDiscoveryRecord{"00-08-E1-01-0A-FF", "192.168.1.5", "2.1A", ""}},
      {"length past the end", full.left(16) + QByteArray(1, '\0') + QByteArray(1, char(200)),
       TBarixDiscoveryRecord{"00-08-E1-01-0A-FF", "10.0.0.2", "", ""}},
      {"block cut short", full.left(full.size() - 1), TBarixDiscoveryRecord{"00-08-E1-01-0A-FF", "10.0.0.2", "", ""}},
  };
  // Fifteen bytes end right after the IP and give no record. From sixteen on the MAC and IP are
  // enough, and a length running past the end or a cut block costs only the version and the name.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseDiscoveryReply(c.datagram), c.expected);
  }
  EXPECT_EQ(GetHardwareName(26), "Barionet 50");
  EXPECT_EQ(GetHardwareName(27), "OEM Reserved");
  EXPECT_EQ(GetHardwareName(0), "");
  EXPECT_EQ(BarixDiscoveryRequest(), QByteArray("\x81\x88\x53\x81\x01", 5));
}

TEST(BarixDiscovery, SearchListsTheAnswersByAddressOnce) {
  QUdpSocket responder;
  // Port 0 lets the system pick a free port, which the target reads back below.
  ASSERT_TRUE(responder.bind(QHostAddress::LocalHost, 0));
  int requests = 0;
  // The responder lives in the test's own thread, so it answers only while one of the waits below
  // runs the event loop.
  QObject::connect(&responder, &QUdpSocket::readyRead, [&] {
    while (responder.hasPendingDatagrams()) {
      QByteArray d(int(responder.pendingDatagramSize()), '\0');
      QHostAddress from;
      quint16 port = 0;
      responder.readDatagram(d.data(), d.size(), &from, &port);
      if (d != BarixDiscoveryRequest()) continue;
      ++requests;
      for (const char* ip : {"\x0A\x00\x00\x0A", "\x0A\x00\x00\x02", "\x0A\x00\x00\x09"})
        responder.writeDatagram(Reply(kMac, QByteArray(ip, 4), 2, 22, 0, 1), from, port);
    }
  });
  TDiscoveryTarget target;
  target.address = QHostAddress::LocalHost;
  target.port = responder.localPort();
  target.listenAddress = QHostAddress::LocalHost;
  target.listenPort = 0;
  // Set before the window exists, since the window starts its first search by itself once shown.
  SetDiscoveryTarget(target);

  TfrmBarixDiscovery window;
  window.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.Searching(); }, 20000));
  // A second search asked for while one runs sends nothing.
  window.findChild<QPushButton*>(QStringLiteral("btnBarixAddDevice"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.Searching(); }, 20000));
  EXPECT_EQ(requests, 1);
  auto* grid = window.findChild<QTableWidget*>(QStringLiteral("BarixGrid"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(grid)->text(QAccessible::Name), "Device Discovery");
  ASSERT_EQ(grid->rowCount(), 3);
  EXPECT_EQ(grid->item(0, 1)->text(), "10.0.0.2");
  EXPECT_EQ(grid->item(1, 1)->text(), "10.0.0.9");
  EXPECT_EQ(grid->item(2, 1)->text(), "10.0.0.10");
  EXPECT_EQ(grid->item(0, 3)->text(), "Barionet 200");
  // Major 1 and minor 0 read 1.00: the minor part keeps two digits.
  EXPECT_EQ(grid->item(0, 2)->text(), "1.00");
  // The target outlives the window, so the default is put back for whatever searches next.
  SetDiscoveryTarget({});
}
