// The device dialogs' radios and boxes driven the ways a person without a
// mouse drives them must leave every control as a click leaves it, while the
// dialogs still show the stored values as they are.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLineEdit>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/globalvars.h"
#include "ui/devicedialogs/devicedialogs.h"
#include "ui/devicetestutil.h"

namespace assistiveactions_test {

// Per control: enabled, checked (false for an edit).
using TDialogControls = std::map<std::string, std::pair<bool, bool>>;

// Takes a snapshot of the buttons and line edits below the dialog at any depth, keyed by object
// name. Names must be unique within a dialog: with two alike, the later one overwrites the
// earlier. isEnabled() is also false when a parent is disabled, so a greyed-out group shows up
// here as well.
TDialogControls DialogControls(const QDialog& d) {
  TDialogControls out;
  for (const QWidget* w : d.findChildren<QWidget*>()) {
    const auto* b = qobject_cast<const QAbstractButton*>(w);
    // Widgets without a name have no key to be compared by, so they are left out, as are labels,
    // frames and other kinds.
    if (w->objectName().isEmpty() || (!b && !qobject_cast<const QLineEdit*>(w))) continue;
    out[w->objectName().toStdString()] = {w->isEnabled(), b && b->isChecked()};
  }
  return out;
}

// Qt's stock button interface answers this action with toggle(), which emits toggled but not
// clicked, so logic hung on clicked alone would not run this way. The ASSERT lines return from
// this function only; the caller goes on after a failure.
void ToggleByAssistiveAction(QAbstractButton* b) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->actionInterface(), nullptr);
  a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
}

// One way to work a button; the name goes into the failure trace.
struct TDriveWay {
  const char* name;
  std::function<void(QAbstractButton*)> drive;
};

// The click first: each other way must leave the dialog as it did.
const TDriveWay kDriveWays[] = {
    {"a click", [](QAbstractButton* b) { b->click(); }},
    {"the assistive toggle action", ToggleByAssistiveAction},
    {"the space key", [](QAbstractButton* b) { QTest::keyClick(b, Qt::Key_Space); }},
};

// How a control must be; an edit counts as not checked.
struct TControlState {
  // The object name, looked up in the snapshot.
  const char* name;
  bool enabled;
  bool checked;
};

class AssistiveActions : public DeviceManager {
 protected:
  // Opens the dialog on these stored values, lets act work it, and returns
  // its controls as act left them.
  TDialogControls Work(TfrmDeviceManager* dm, const char* dialog,
                       const std::function<void(TServerSettings::Values&)>& stored,
                       const std::function<void(QDialog&)>& act) {
    // The values are stored before the dialog is made, so that it can load them while it is built.
    gSettings.Update(stored);
    const TDeviceDialogMaker make = FindDeviceDialog(QLatin1String(dialog));
    // An ASSERT cannot be used in a function that returns a value, so an unknown dialog is
    // recorded as a failure and an empty map goes back.
    EXPECT_TRUE(make) << dialog;
    if (!make) return {};
    std::unique_ptr<QDialog> d(make(*dm, {}));
    TDialogControls after;
    // Runs while the dialog is being shown. The snapshot is taken before reject(), so it holds
    // what act left and not what closing does. If act stops at a failed ASSERT, the snapshot is
    // still taken and the dialog still closes.
    dialogs_.answer = [&](QDialog& shown) {
      act(shown);
      after = DialogControls(shown);
      shown.reject();
    };
    services_.dialogs->Exec(*d);
    // The handler refers to act and after, which end with this call, so it must not stay
    // installed.
    dialogs_.answer = nullptr;
    return after;
  }
};

}  // namespace assistiveactions_test

using namespace assistiveactions_test;

TEST_F(AssistiveActions, DialogRadiosAndBoxesFollowAsWithAClick) {
  ASSERT_FALSE(Start());
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  using TValues = TServerSettings::Values;
  const auto mp3NoRtp = [](TValues& v) {
    v.BarixFormat = 0;
    v.BarixUseRDP = false;
    v.BarixUseTCP = true;
    v.BarixLiveFormat = 0;
    v.BarixLiveUseRDP = false;
    v.BarixBitRate = v.BarixLiveBitRate = 0;
  };
  // The opposite start to mp3NoRtp: neither format is MP3 and RTP is on for both, so a change to
  // MP3 has something to switch off.
  const auto pcmAndLiveULaw = [](TValues& v) {
    v.BarixFormat = 3;
    v.BarixUseRDP = true;
    v.BarixUseTCP = false;
    v.BarixLiveFormat = 1;
    v.BarixLiveUseRDP = true;
    v.BarixBitRate = v.BarixLiveBitRate = 0;
  };
  // The format is captured by value because the returned function outlives this call.
  const auto sipBarix = [](int format) { return [format](TValues& v) { v.SIPBarixFormat = format; }; };

  struct TCase {
    const char* name;
    const char* dialog;
    std::function<void(TValues&)> stored;
    const char* control;
    // Only the controls worth naming; the comparison with the click covers the rest of the dialog.
    std::vector<TControlState> after;
  };
  // Recorded and live differ. Going to MP3 leaves cbUseRDP enabled and checked, while cbLiveUseRTP
  // is disabled in each live row and follows the format: checked for uLaw, unchecked for MP3. A
  // pair such as {false, true} for rbbit8 means greyed out but still selected. SIP format 7 starts
  // with no radio chosen, and format 2 drives the radio that is already chosen, which must not
  // clear it.
  const TCase cases[] = {
      {"recorded uLaw from MP3", "frmBarixAdvanced", mp3NoRtp, "rbulaw",
       {{"rbbit8", true, true}, {"cbUseRDP", true, true}, {"teRDPPort", true, false},
        {"teBarixPacketSize", true, false}, {"cbFlushBuffer", true, false}}},
      {"recorded aLaw from MP3", "frmBarixAdvanced", mp3NoRtp, "rbaLaw",
       {{"rbbit24", true, false}, {"cbUseRDP", true, true}, {"teRDPPort", true, false}}},
      {"recorded PCM from MP3", "frmBarixAdvanced", mp3NoRtp, "rbPCM",
       {{"rbbit8", true, true}, {"cbUseRDP", true, true}, {"teBarixPacketSize", true, false}}},
      {"recorded MP3 from PCM", "frmBarixAdvanced", pcmAndLiveULaw, "rbmp3",
       {{"rbbit8", false, true}, {"rbbit24", false, false}, {"cbUseRDP", true, true}, {"teRDPPort", true, false},
        {"cbFlushBuffer", false, false}, {"teBarixPacketSize", false, false}}},
      {"recorded RTP switched on", "frmBarixAdvanced", mp3NoRtp, "cbUseRDP",
       {{"cbUseRDP", true, true}, {"teRDPPort", true, false}}},
      {"recorded RTP switched off", "frmBarixAdvanced", pcmAndLiveULaw, "cbUseRDP",
       {{"cbUseRDP", true, false}, {"teRDPPort", false, false}}},
      {"live uLaw from MP3", "frmBarixAdvanced", mp3NoRtp, "rbLiveuLaw",
       {{"rbLivebit8", true, true}, {"cbLiveUseRTP", false, true}, {"teLiveRTPPort", true, false},
        {"teLiveBarixPacketSize", true, false}, {"cbLiveFlushBuffer", true, false}}},
      {"live MP3 from uLaw", "frmBarixAdvanced", pcmAndLiveULaw, "rbLiveMP3",
       {{"rbLivebit8", false, true}, {"cbLiveUseRTP", false, false}, {"teLiveRTPPort", false, false},
        {"teLiveBarixPacketSize", false, false}, {"cbLiveFlushBuffer", false, false}}},
      {"SIP Barix forwarded RTP from UDP", "frmSIPAdvancedSettings", sipBarix(0), "rbBarixUseRTP",
       {{"rbBarixUseUDP", true, false}, {"rbBarixUseRTP", true, true}, {"rbBarixUsePCM", true, false}}},
      {"SIP Barix PCM from forwarded RTP", "frmSIPAdvancedSettings", sipBarix(1), "rbBarixUsePCM",
       {{"rbBarixUseUDP", true, false}, {"rbBarixUseRTP", true, false}, {"rbBarixUsePCM", true, true}}},
      {"SIP Barix UDP when none was chosen", "frmSIPAdvancedSettings", sipBarix(7), "rbBarixUseUDP",
       {{"rbBarixUseUDP", true, true}, {"rbBarixUseRTP", true, false}, {"rbBarixUsePCM", true, false}}},
      {"SIP Barix chosen radio driven again stays chosen", "frmSIPAdvancedSettings", sipBarix(2), "rbBarixUsePCM",
       {{"rbBarixUseUDP", true, false}, {"rbBarixUseRTP", true, false}, {"rbBarixUsePCM", true, true}}},
  };

  for (const TCase& c : cases) {
    // Starts empty for each case and is filled by the first way, the click.
    TDialogControls byClick;
    for (const TDriveWay& d : kDriveWays) {
      SCOPED_TRACE(std::string(c.name) + " by " + d.name);
      const TDialogControls after = Work(dm, c.dialog, c.stored, [&](QDialog& dialog) {
        auto* b = dialog.findChild<QAbstractButton*>(QLatin1String(c.control));
        ASSERT_NE(b, nullptr);
        // A disabled button ignores clicks and keys, so the snapshot would only show the loaded
        // state.
        ASSERT_TRUE(b->isEnabled());
        d.drive(b);
      });
      // Empty means that no dialog was made or shown. It must stop here too because an empty
      // byClick marks the click's turn.
      ASSERT_FALSE(after.empty());
      for (const TControlState& s : c.after) {
        const auto it = after.find(s.name);
        ASSERT_NE(it, after.end()) << s.name;
        EXPECT_EQ(it->second, std::make_pair(s.enabled, s.checked)) << s.name << " (enabled, checked)";
      }
      // Nor does any other control differ from what the click left.
      if (byClick.empty())
        byClick = after;
      else
        EXPECT_EQ(after, byClick);
    }
  }
}

// Nothing is driven here: the snapshot is what loading alone produced.
TEST_F(AssistiveActions, DialogsShowTheStoredValuesAsTheyAre) {
  ASSERT_FALSE(Start());
  TfrmDeviceManager* dm = Open();
  ASSERT_NE(dm, nullptr);
  using TValues = TServerSettings::Values;
  // Stored values a control's handler would overrule if loading set it off.
  struct TCase {
    const char* name;
    const char* dialog;
    std::function<void(TValues&)> stored;
    std::vector<TControlState> shown;
  };
  // Choosing uLaw by hand checks the RTP box, as the test above expects. Here format 1 is stored
  // with RTP off, so a checked box would mean that loading ran the handler. Likewise SIP format 5
  // must leave all three radios unchecked and not fall back to one.
  const TCase cases[] = {
      {"recorded uLaw without RTP", "frmBarixAdvanced",
       [](TValues& v) {
         v.BarixFormat = 1;
         v.BarixUseRDP = false;
         v.BarixUseTCP = false;
       },
       {{"rbulaw", true, true}, {"cbUseRDP", true, false}, {"teRDPPort", false, false}}},
      {"live uLaw without RTP", "frmBarixAdvanced",
       [](TValues& v) {
         v.BarixLiveFormat = 1;
         v.BarixLiveUseRDP = false;
       },
       {{"rbLiveuLaw", true, true}, {"cbLiveUseRTP", false, false}, {"teLiveRTPPort", false, false}}},
      {"SIP Barix format no radio names", "frmSIPAdvancedSettings", [](TValues& v) { v.SIPBarixFormat = 5; },
       {{"rbBarixUseUDP", true, false}, {"rbBarixUseRTP", true, false}, {"rbBarixUsePCM", true, false}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty act leaves the dialog untouched between its showing and the snapshot.
    const TDialogControls shown = Work(dm, c.dialog, c.stored, [](QDialog&) {});
    for (const TControlState& s : c.shown) {
      const auto it = shown.find(s.name);
      // Stops before it is dereferenced when the dialog has no control of that name.
      ASSERT_NE(it, shown.end()) << s.name;
      EXPECT_EQ(it->second, std::make_pair(s.enabled, s.checked)) << s.name << " (enabled, checked)";
    }
  }
}
