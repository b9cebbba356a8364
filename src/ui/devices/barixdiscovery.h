// The window that lists the Barix units answering a discovery broadcast:
// MAC address, IP address, firmware and model. It only shows what answers;
// units are added with the Barix add dialog.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTableWidget>
#include <QTimer>
#include <QUdpSocket>
#include <QWidget>

#include <optional>
#include <vector>

struct TBarixDiscoveryRecord {
  QString macaddress, ipaddress, firmwareversion, hardwaretype;
  bool operator==(const TBarixDiscoveryRecord&) const = default;
};

// The request the units answer.
QByteArray BarixDiscoveryRequest();
// The model name of a hardware type code; "" for codes not known.
QString GetHardwareName(int code);
// One reply; nullopt for 15 bytes or fewer. A reply too short for the
// offsets its length bytes give keeps its MAC and IP address with empty
// firmware and model: nothing is read past its end.
std::optional<TBarixDiscoveryRecord> ParseDiscoveryReply(const QByteArray& datagram);
// The records ordered by their IPv4 address as a number.
void SortByAddress(std::vector<TBarixDiscoveryRecord>& records);

// Where the search goes and listens: the broadcast and the units' port by
// default; tests point it at a responder of theirs on the loopback.
struct TDiscoveryTarget {
  QHostAddress address = QHostAddress(QHostAddress::Broadcast);
  quint16 port = 30718;
  QHostAddress listenAddress = QHostAddress(QHostAddress::AnyIPv4);
  quint16 listenPort = 30718;
};
void SetDiscoveryTarget(const TDiscoveryTarget& target);

class TfrmBarixDiscovery : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmBarixDiscovery(QWidget* parent = nullptr);
  void UpdateStrings();
  // Starts a search unless one runs; the grid is filled when it ends.
  void DiscoverDevices();
  bool Searching() const { return socket_ != nullptr; }

 signals:
  void searchFinished();

 private:
  void Read();
  void Finish();

  QTableWidget* grid_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* timer1_ = nullptr;
  QUdpSocket* socket_ = nullptr;
  std::vector<TBarixDiscoveryRecord> found_;
};
