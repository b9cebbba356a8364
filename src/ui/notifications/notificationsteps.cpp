/*
 * Turns the step records of a reply into typed values and display text, and keeps the list of
 * Barionet inputs being edited. The integer step code links the step functions: it selects which
 * fields are read, which text is shown and which commands are offered. TBarionetInputs keeps at
 * least one row, so its methods can use an empty first row as the sign for no inputs.
 */
#include "ui/notifications/notificationsteps.h"

#include <algorithm>
#include <climits>

#include "core/asciicase.h"

#include "core/xmlenvelope.h"
#include "ui/services/commandsender.h"
#include "ui/widgets/placement.h"

namespace {

// The range is checked before narrowing: "3000000000" exceeds INT_MAX and gives the fallback, not
// a wrapped number.
int IntOr(const std::string& text, int fallback) {
  long long v = 0;
  if (!TryParseInt(text, v) || v < INT_MIN || v > INT_MAX) return fallback;
  return static_cast<int>(v);
}

}  // namespace

std::optional<std::vector<TNotificationActionRecord>> ReadActionList(const TReplyReader& reply) {
  if (!reply.Matches() || !reply.Count()) return std::nullopt;
  std::vector<TNotificationActionRecord> out;
  for (const TXmlElementView& item : reply.Items()) {
    auto attr = [&](std::string_view name) { return TReplyReader::AttrNoCase(item, name); };
    TNotificationActionRecord r;
    r.eventid = IntOr(attr("eventid"), 0);
    r.stepnumber = IntOr(attr("stepnumber"), 0);
    // The fallback is -1 because 0 is a real code, play. Such a step stays in the list, but its
    // action text is empty.
    r.command = IntOr(attr("command"), -1);
    r.zonename = attr("zonename");
    // Only the field belonging to the command is read; the others keep their defaults.
    switch (r.command) {
      case 0: r.soundfile = attr("soundfile"); break;
      case 1: r.sequencename = attr("sequencename"); break;
      case 2: r.barixcommand = attr("barixcommand"); break;
      case 3: r.sleepduration = IntOr(attr("sleepduration"), 0); break;
      case 4: r.repeatstep = IntOr(attr("repeatstep"), 0); break;
      case 5: r.setrelay = EqualsNoCase(attr("setrelay"), "True"); break;
      default: break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

QString StepActionText(const TNotificationActionRecord& step, const TStepTextLookup& text) {
  const QChar blank(QLatin1Char(' '));
  switch (step.command) {
    case 0: {
      // Stored paths may come from another system's separators.
      QString file = QString::fromStdString(step.soundfile);
      // A missing separator gives -1, so a bare name is kept whole from position 0. For
      // "C:\a/b.wav" the later cut is 4, which leaves "b.wav".
      const qsizetype cut = std::max(file.lastIndexOf(QLatin1Char('/')), file.lastIndexOf(QLatin1Char('\\')));
      return text("strcnplay") + blank + file.mid(cut + 1);
    }
    case 1: return text("strcnplay") + blank + QString::fromStdString(step.sequencename);
    case 2: return QStringLiteral("Barix: ") + QString::fromStdString(step.barixcommand);
    case 3: return text("strcnsleep") + blank + QString::number(step.sleepduration) + blank + text("strcnseconds");
    case 4: return text("strcnrepeattostep") + blank + QString::number(step.repeatstep);
    case 5: return text(step.setrelay ? "strcnsetrelay" : "strcnresetrelay");
    case 6: return text("strcnsendtextanetd");
    case 7: return text("strcnsendtextemclock");
    case 8: return text("strcnsendtext") + blank;
    default: return {};
  }
}

// Result 0 can mean the first label or no match; callers cannot tell them apart.
int StepCodeOfLabel(const QString& label, const QStringList& labels) {
  for (int i = 0; i < labels.size() && i < kStepCodeCount; ++i)
    if (labels[i].compare(label, Qt::CaseInsensitive) == 0) return i;
  return 0;
}

// The prefix is case-sensitive and needs something after it: "SIP:1" passes, "SIP:" does not.
bool IsSipZoneName(const QString& zonename) {
  return zonename.size() > 4 && zonename.startsWith(QLatin1String("SIP:"));
}

std::vector<int> OfferedStepCodes(const QString& zonename, bool enableBarix, int keep) {
  std::vector<int> codes;
  if (IsSipZoneName(zonename))
    codes = {0, 3, 4};
  else if (enableBarix)
    codes = {0, 1, 2, 3, 4};
  else
    codes = {0, 1, 3, 4};
  // Keeping 1 for a SIP zone turns 0, 3, 4 into 0, 1, 3, 4; a code outside 0 to 8 is ignored.
  if (keep >= 0 && keep < kStepCodeCount && std::find(codes.begin(), codes.end(), keep) == codes.end()) {
    codes.push_back(keep);
    std::sort(codes.begin(), codes.end());
  }
  return codes;
}

QPoint NotificationDialogPlacement(const QRect& owner, const QSize& own, const QSize& screen) {
  return DialogBelowOwnerTop(owner, own, screen);
}

int TBarionetInputs::StoredCount() const {
  if (rows_.empty() || rows_[0].device.isEmpty()) return 0;
  return int(rows_.size());
}

// The action is not compared, so one input cannot be added twice with different actions. An empty
// device never counts as a duplicate.
int TBarionetInputs::Duplicate(const QString& device, const QString& input, int except) const {
  if (device.isEmpty()) return -1;
  for (int i = 0; i < int(rows_.size()); ++i)
    if (i != except && rows_[i].device == device && rows_[i].input == input) return i;
  return -1;
}

bool TBarionetInputs::Add(const TBarionetInput& row) {
  if (Duplicate(row.device, row.input) >= 0) return false;
  if (rows_.empty() || !rows_[0].device.isEmpty())
    rows_.push_back(row);
  else
    rows_[0] = row;
  return true;
}

bool TBarionetInputs::Replace(int row, const TBarionetInput& value) {
  if (row < 0 || row >= int(rows_.size())) return false;
  // Leaves out the row itself, so changing only its action is allowed.
  if (Duplicate(value.device, value.input, row) >= 0) return false;
  rows_[row] = value;
  return true;
}

void TBarionetInputs::Remove(int row) {
  if (row < 0 || row >= int(rows_.size())) return;
  // Erasing the last row would break the rule of at least one row.
  if (rows_.size() == 1)
    rows_[0] = {};
  else
    rows_.erase(rows_.begin() + row);
}

// Rows are taken as given, without a duplicate check.
void TBarionetInputs::Load(std::vector<TBarionetInput> rows) {
  rows_ = std::move(rows);
  if (rows_.empty()) rows_.resize(1);
}

