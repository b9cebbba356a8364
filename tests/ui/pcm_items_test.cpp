// The PCM Zone Manager's zone list after a new zone count that the operator
// takes while codes are unsaved, and the settings dialog's range note, over
// the real server.
#include <QLabel>
#include <QMdiSubWindow>

#include "ui/guiharness.h"
#include "ui/pcm/pcmdialogs.h"
#include "ui/pcm/pcmzonemanager.h"

namespace pcm_items_test {

class PCMZoneCount : public TGuiTest {
 protected:
  TfrmPCMZoneManager& PCMWindow() {
    QMdiSubWindow* sub = Main().OpenChild(kPCMZoneManagerItem);
    return *qobject_cast<TfrmPCMZoneManager*>(sub->widget());
  }
  static QStringList GridCodes(const TfrmPCMZoneManager& w) {
    QStringList out;
    for (int r = 0; r < w.ZoneGrid->rowCount(); ++r) out << w.ZoneGrid->item(r, 0)->text();
    return out;
  }
  static QStringList ZoneList(const TfrmPCMZoneManager& w) {
    QStringList out;
    for (int i = 0; i < w.cbZone->count(); ++i) out << w.cbZone->itemText(i);
    return out;
  }
  void Pick(TfrmPCMZoneManager& w, const char* zone) {
    const int index = w.cbZone->findText(QLatin1String(zone));
    ASSERT_GE(index, 0) << zone;
    w.cbZone->setCurrentIndex(index);
    w.cbZoneChange(index);
  }
  void AddCode(TfrmPCMZoneManager& w, const char* code) {
    dialogs_.answer = [code](QDialog& d) {
      auto& dialog = static_cast<TfrmPCMAddZoneCode&>(d);
      dialog.tePCMZoneCode->setText(QLatin1String(code));
      dialog.Frame11->CustomAdvGlowButton1->click();
    };
    w.btnAddCodeClick();
    dialogs_.answer = nullptr;
  }
  void Configure(TfrmPCMZoneManager& w, int count) {
    dialogs_.answer = [count](QDialog& d) {
      auto& dialog = static_cast<TfrmPCMZoneSettings&>(d);
      dialog.tePCMZoneCount->setText(QString::number(count));
      dialog.Frame11->CustomAdvGlowButton1->click();
    };
    w.btnConfigureClick();
    dialogs_.answer = nullptr;
  }
};

}  // namespace pcm_items_test

using pcm_items_test::PCMZoneCount;

TEST_F(PCMZoneCount, ANewCountKeepsTheZoneBeingEditedWhenItStillExists) {
  Settings("PCMZoneCount=4\nPCMTrunkExt=700\n");
  ASSERT_FALSE(Start());
  gSettings.SetPCMZoneCount(4);
  ASSERT_TRUE(Sql("delete from pcmzonecode; insert into pcmzonecode(zoneid,zonecode,zonenotes) values "
                  "('00','30','Office'),('02','9','Library');"));
  TfrmPCMZoneManager& w = PCMWindow();
  ASSERT_NO_FATAL_FAILURE(Pick(w, "02"));

  // Each step answers No to dropping the unsaved codes; each sees the state
  // the steps before it left.
  struct TStep {
    const char* name;
    int count;
    QStringList zones;
    QString current;
    QStringList codes;
    bool unsaved;
  };
  const QStringList edited{"9", "41"};
  const TStep steps[] = {
      {"more zones", 7, {"00", "01", "02", "03", "04", "05", "06"}, "02", edited, true},
      {"fewer, the zone still in", 3, {"00", "01", "02"}, "02", edited, true},
      // The zone is gone: its codes have nowhere to be saved.
      {"fewer, the zone gone", 2, {"00", "01"}, "00", {"30"}, false},
  };
  AddCode(w, "41");
  ASSERT_EQ(GridCodes(w), edited);
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.name);
    boxes_.Answer(mbNo);
    Configure(w, s.count);
    EXPECT_EQ(gSettings.PCMZoneCount(), s.count);
    EXPECT_EQ(ZoneList(w), s.zones);
    EXPECT_EQ(w.cbZone->currentText(), s.current);
    EXPECT_EQ(GridCodes(w), s.codes);
    EXPECT_EQ(w.btnSave->isEnabled(), s.unsaved);
  }
  // A zone the new count added can be reached.
  Configure(w, 5);
  ASSERT_NO_FATAL_FAILURE(Pick(w, "04"));
  EXPECT_EQ(w.cbZone->currentText(), QStringLiteral("04"));
}

TEST_F(PCMZoneCount, ANewCountKeptAfterNoLeavesTheEditedZoneSavable) {
  Settings("PCMZoneCount=4\nPCMTrunkExt=700\n");
  ASSERT_FALSE(Start());
  gSettings.SetPCMZoneCount(4);
  ASSERT_TRUE(Sql("delete from pcmzonecode;"));
  TfrmPCMZoneManager& w = PCMWindow();
  ASSERT_NO_FATAL_FAILURE(Pick(w, "03"));
  AddCode(w, "12");
  boxes_.Answer(mbNo);
  Configure(w, 6);
  // Changing to another zone after that still asks before the codes go.
  boxes_.shown.clear();
  boxes_.Answer(mbNo);
  ASSERT_NO_FATAL_FAILURE(Pick(w, "05"));
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(w.cbZone->currentText(), QStringLiteral("03"));
  w.btnSaveClick();
  EXPECT_FALSE(w.btnSave->isEnabled());
  // Saved under the zone it was typed for.
  Pick(w, "00");
  Pick(w, "03");
  EXPECT_EQ(GridCodes(w), QStringList{"12"});
}

TEST_F(PCMZoneCount, SettingsDialogShowsTheCountRange) {
  ASSERT_FALSE(Start());
  TfrmPCMZoneManager& w = PCMWindow();
  QString note;
  bool beside = false;
  dialogs_.answer = [&](QDialog& d) {
    auto& dialog = static_cast<TfrmPCMZoneSettings&>(d);
    const auto* label = dialog.findChild<QLabel*>(QStringLiteral("lblPCMZoneCountRange"));
    ASSERT_NE(label, nullptr);
    if (label->isVisible()) note = label->text();
    // On the count's line, right of its edit.
    const QRect edit = dialog.tePCMZoneCount->geometry();
    const QRect at = label->geometry();
    beside = at.left() >= edit.right() && at.top() < edit.bottom() && at.bottom() > edit.top();
    dialog.Frame11->CustomAdvGlowButton2->click();
  };
  w.btnConfigureClick();
  EXPECT_EQ(note, QStringLiteral("(1-99)"));
  EXPECT_TRUE(beside);
}
