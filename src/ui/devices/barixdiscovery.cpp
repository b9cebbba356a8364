/*
 * Finds Barix units on the network with one UDP request and lists their answers in a grid.
 * DiscoverDevices opens the socket and sends the request, Read parses arriving datagrams into
 * found_, and Finish, run by a timer, closes the socket and fills the grid. The socket_ pointer
 * doubles as the flag that a search is running, so only Finish may end one. The addresses and
 * ports come from a target shared by the whole process, which SetDiscoveryTarget replaces.
 */
#include "ui/devices/barixdiscovery.h"

#include <QHeaderView>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "ui/widgets/grid.h"
#include "ui/widgets/texts.h"

namespace {

const TTextTable kTexts = {
    {"caption", "Device Discovery"},
    {"strcngmacaddress", "MAC Address"},
    {"strcngipaddress", "IP Address"},
    {"strcngfirmware", "Firmware"},
    {"strcngdevicetype", "Device Type"},
    {"btnBarixAddDevice", "Update List..."},
    {"strcnwupdatinglist", "Updating List..."},
    {"strcnwdevicediscovery", "Device Discovery"},
};

// A search waits this long for the units' answers.
constexpr int kWaitMs = 1100;

// Built on first use. Each search reads it afresh, so a new target takes effect at the next
// search, not in one already sent.
TDiscoveryTarget& Target() {
  static TDiscoveryTarget target;
  return target;
}

quint32 AddressNumber(const QString& ip) {
  bool ok = false;
  const quint32 n = QHostAddress(ip).toIPv4Address(&ok);
  return ok ? n : 0;
}

}  // namespace

QByteArray BarixDiscoveryRequest() { return QByteArray("\x81\x88\x53\x81\x01", 5); }

QString GetHardwareName(int code) {
  static const std::map<int, const char*> kModels = {
      {7, "Annuncicom 100"},   {8, "Instreamer 100"},  {9, "Exstreamer Digital"}, {13, "IPAM"},
      {14, "Exstreamer 100"},  {15, "Exstreamer 200"}, {16, "IPAM Evaluation Kit"}, {17, "Annuncicom 1000"},
      {18, "OEM Reserved"},    {23, "OEM Reserved"},   {24, "OEM Reserved"},      {27, "OEM Reserved"},
      {19, "Annuncicom 200"},  {20, "Exstreamer 110"}, {21, "Exstreamer 1000"},   {22, "Barionet 200"},
      {25, "PS16"},            {26, "Barionet 50"},    {93, "Barionet 100"}};
  // An unlisted code gives an empty string, so the unit still gets its row, with a blank device
  // type.
  const auto it = kModels.find(code);
  return it == kModels.end() ? QString() : QLatin1String(it->second);
}

std::optional<TBarixDiscoveryRecord> ParseDiscoveryReply(const QByteArray& d) {
  if (d.size() <= 15) return std::nullopt;
  // Plain char may be signed; without the cast a byte such as 0xC0 could come out negative in the
  // address and the lengths.
  auto at = [&](int i) { return static_cast<unsigned char>(d[i]); };
  TBarixDiscoveryRecord r;
  QStringList mac;
  for (int i = 5; i < 11; ++i) mac << QStringLiteral("%1").arg(at(i), 2, 16, QLatin1Char('0')).toUpper();
  r.macaddress = mac.join(QLatin1Char('-'));
  r.ipaddress = QStringLiteral("%1.%2.%3.%4").arg(at(11)).arg(at(12)).arg(at(13)).arg(at(14));
  // Two variable-length fields follow, so later offsets move with n and m. With n = 0 and m = 2,
  // the type is byte 19 and the firmware bytes 20 and 21. A reply too short for them still returns
  // its MAC and IP address.
  const int n = at(15);
  if (16 + n >= d.size()) return r;
  const int m = at(16 + n);
  if (19 + n + m >= d.size() || 19 + n >= d.size()) return r;
  r.hardwaretype = GetHardwareName(at(19 + n));
  // The higher byte comes first, in hexadecimal: 0x03 followed by 0x12 reads "12.03".
  r.firmwareversion = QString::number(at(19 + n + m), 16).toUpper() + QLatin1Char('.') +
                      QStringLiteral("%1").arg(at(18 + n + m), 2, 16, QLatin1Char('0')).toUpper();
  return r;
}

void SortByAddress(std::vector<TBarixDiscoveryRecord>& records) {
  // Replies with equal addresses keep their order of arrival.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return AddressNumber(a.ipaddress) < AddressNumber(b.ipaddress);
  });
}

void SetDiscoveryTarget(const TDiscoveryTarget& target) { Target() = target; }

TfrmBarixDiscovery::TfrmBarixDiscovery(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmBarixDiscovery"));
  resize(560, 320);
  auto* v = new QVBoxLayout(this);
  grid_ = new TGrid(0, 4, this);
  grid_->setObjectName(QStringLiteral("BarixGrid"));
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setAlternatingRowColors(true);
  grid_->verticalHeader()->hide();
  grid_->horizontalHeader()->setStretchLastSection(true);
  grid_->setColumnWidth(0, 140);
  grid_->setColumnWidth(1, 120);
  grid_->setColumnWidth(2, 80);
  v->addWidget(grid_, 1);
  auto* row = new QHBoxLayout;
  auto* update = new QPushButton(this);
  update->setObjectName(QStringLiteral("btnBarixAddDevice"));
  connect(update, &QPushButton::clicked, this, &TfrmBarixDiscovery::DiscoverDevices);
  row->addWidget(update);
  row->addStretch(1);
  v->addLayout(row);
  auto* bar = new QStatusBar(this);
  bar->setObjectName(QStringLiteral("StatusBar1"));
  bar->setSizeGripEnabled(false);
  status_ = new QLabel(bar);
  bar->addWidget(status_, 1);
  v->addWidget(bar);
  // Needs the grid, the button and status_ to exist already, as it sets text on them.
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmBarixDiscovery::UpdateStrings);
  timer1_ = new QTimer(this);
  timer1_->setObjectName(QStringLiteral("Timer1"));
  timer1_->setSingleShot(true);
  timer1_->setInterval(100);
  connect(timer1_, &QTimer::timeout, this, &TfrmBarixDiscovery::DiscoverDevices);
  timer1_->start();
}

void TfrmBarixDiscovery::UpdateStrings() {
  const TUiTexts texts("frmBarixDiscovery", kTexts);
  setWindowTitle(texts.Text("caption"));
  // The window's only list, with no caption of its own.
  grid_->setAccessibleName(windowTitle());
  grid_->setHorizontalHeaderLabels({texts.Text("strcngmacaddress"), texts.Text("strcngipaddress"),
                                    texts.Text("strcngfirmware"), texts.Text("strcngdevicetype")});
  findChild<QPushButton*>(QStringLiteral("btnBarixAddDevice"))->setText(texts.Text("btnBarixAddDevice"));
  // Outside a search the status stays as it is, normally blank.
  if (socket_) status_->setText(texts.Text("strcnwupdatinglist"));
}

void TfrmBarixDiscovery::DiscoverDevices() {
  // One search at a time; the wait is a timer, not a nested event loop.
  if (socket_) return;
  const TUiTexts texts("frmBarixDiscovery", kTexts);
  status_->setText(texts.Text("strcnwupdatinglist"));
  found_.clear();
  socket_ = new QUdpSocket(this);
  connect(socket_, &QUdpSocket::readyRead, this, &TfrmBarixDiscovery::Read);
  const TDiscoveryTarget& target = Target();
  // If the bind fails nothing is sent, but the timer below still runs, so Finish releases the
  // socket and the list ends up empty.
  if (socket_->bind(target.listenAddress, target.listenPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
    socket_->writeDatagram(BarixDiscoveryRequest(), target.address, target.port);
  QTimer::singleShot(kWaitMs, this, &TfrmBarixDiscovery::Finish);
}

void TfrmBarixDiscovery::Read() {
  while (socket_ && socket_->hasPendingDatagrams()) {
    QByteArray datagram(int(std::min<qint64>(socket_->pendingDatagramSize(), 65536)), '\0');
    const qint64 got = socket_->readDatagram(datagram.data(), datagram.size());
    if (got < 0) break;
    // The parser checks its offsets against the size, so that must be the bytes really received.
    datagram.truncate(int(got));
    if (std::optional<TBarixDiscoveryRecord> r = ParseDiscoveryReply(datagram)) found_.push_back(*r);
    if (found_.size() > 1000) break;  // a flood is no network of units
  }
}

void TfrmBarixDiscovery::Finish() {
  // Collects datagrams still queued before the socket closes.
  Read();
  socket_->close();
  socket_->deleteLater();
  // Cleared before searchFinished is emitted, so a handler can start the next search at once.
  socket_ = nullptr;
  SortByAddress(found_);
  std::vector<std::vector<QString>> rows;
  // The order must match the header labels set in UpdateStrings.
  for (const auto& r : found_) rows.push_back({r.macaddress, r.ipaddress, r.firmwareversion, r.hardwaretype});
  FillGrid(*grid_, rows, {});
  status_->clear();
  emit searchFinished();
}
