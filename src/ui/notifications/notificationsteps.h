// What the notification windows know of a notification's steps and inputs,
// apart from any window: the step records of a list reply, the text a grid
// shows for a step, the codes of the command labels, the Barionet inputs
// being edited, and where the notification dialogs go.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TReplyReader;

// Step codes, as the steps are stored.
inline constexpr int kStepCodeCount = 9;

// One step of a GETNOTIFICATIONACTIONS reply.
struct TNotificationActionRecord {
  int eventid = 0;
  int stepnumber = 0;
  int command = 0;
  std::string zonename;
  std::string soundfile;
  std::string sequencename;
  std::string barixcommand;
  int sleepduration = 0;
  int repeatstep = 0;
  bool setrelay = false;
};

// The steps of a reply to the request; nullopt when the reply does not
// answer it or its count cannot be read. At most min(count, items present).
std::optional<std::vector<TNotificationActionRecord>> ReadActionList(const TReplyReader& reply);

// The grid's text of a step; text gives the shared texts by key.
using TStepTextLookup = std::function<QString(std::string_view key)>;
QString StepActionText(const TNotificationActionRecord& step, const TStepTextLookup& text);

// A step's code: the index of its label in the labels of the nine codes,
// without regard to letter case; 0 when it is none of them.
int StepCodeOfLabel(const QString& label, const QStringList& labels);

// The codes the action dialog's command list offers, in code order: for a
// zone of SIP extensions (its name longer than 4 characters and beginning
// "SIP:") play, sleep and repeat; else play, sequence, the Barix command when
// Barix devices are on, sleep and repeat. keep (a step's stored code, -1 for
// none) is offered too, so an edit never loses what the step is.
std::vector<int> OfferedStepCodes(const QString& zonename, bool enableBarix, int keep);
bool IsSipZoneName(const QString& zonename);

// Where the notification, action and settings dialogs go over the
// notification window (owner, on the screen): centred over it and 15 pixels
// right when that fits the screen's width, else 15 pixels right of its left
// edge; 120 pixels below its top when that is on the screen, else at its top.
QPoint NotificationDialogPlacement(const QRect& owner, const QSize& own, const QSize& screen);

// The Barionet inputs of a notification as its dialog edits them. The grid
// always shows at least one row; an empty first row means no inputs.
struct TBarionetInput {
  QString device;
  QString input;
  int action = 0;
  bool operator==(const TBarionetInput&) const = default;
};
class TBarionetInputs {
 public:
  TBarionetInputs() : rows_(1) {}
  const std::vector<TBarionetInput>& Rows() const { return rows_; }
  void Clear() { rows_.assign(1, {}); }
  // Inputs stored: the rows in order, none when the first row is empty.
  int StoredCount() const;
  bool Empty() const { return StoredCount() == 0; }
  // The first row other than except with this device and input; -1 for none.
  int Duplicate(const QString& device, const QString& input, int except = -1) const;
  // Fills the empty first row, else appends; false (and nothing changes) on
  // a duplicate.
  bool Add(const TBarionetInput& row);
  // false (and nothing changes) when another row has its device and input.
  bool Replace(int row, const TBarionetInput& value);
  // The only row is emptied, one of several is removed.
  void Remove(int row);
  void Load(std::vector<TBarionetInput> rows);

 private:
  std::vector<TBarionetInput> rows_;
};

