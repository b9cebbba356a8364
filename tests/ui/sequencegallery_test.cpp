// Draws the Sound Sequences and PCM Zone Manager windows and their dialogs,
// filled from a seeded database, into the gallery folder (see
// gallery_test.cpp).
#include "ui/galleryfolder.h"
#include "ui/pcm/pcmdialogs.h"
#include "ui/pcm/pcmzonemanager.h"
#include "ui/scheduletestutil.h"
#include "ui/sequences/sequencedialogs.h"
#include "ui/sequences/soundsequence.h"

namespace sequencegallery_test {

// Renders two windows and the dialogs their buttons open, and writes each as a picture. SetUp
// settles the target folder, the test seeds rows and opens the windows through the main window,
// and Save draws whichever widget it is given. A dialog is pictured from inside dialogs_.answer,
// which has to be set before the click that opens it. Each answer ends in reject, so a dialog is
// left without its OK button being pressed.
class TSequenceGallery : public TScheduleTest {
 protected:
  void SetUp() override {
    // The base runs first because home_, read on the next line, belongs to it.
    TScheduleTest::SetUp();
    folder_ = GalleryFolder(home_.path());
  }
  void Save(const QString& name, QWidget& widget) {
    // A null picture has width 0, so a failed drawing is caught here. EXPECT lets the remaining
    // pictures still be made.
    EXPECT_GT(SaveGalleryPicture(folder_, name, widget).width(), 100) << name.toStdString();
  }
  QString folder_;
};

}  // namespace sequencegallery_test

using gallery_sequences = sequencegallery_test::TSequenceGallery;

TEST_F(gallery_sequences, DrawsTheSequenceAndPCMWindowsAndDialogs) {
  ASSERT_NO_FATAL_FAILURE(StartSeeded());
  ASSERT_TRUE(Sql("insert into sound(sequenceid,soundfile,timedelay) values "
                  "(1,'/opt/tolvex/sounds/chime-1.wav',0),(1,'/opt/tolvex/sounds/chime-2.wav',15),"
                  "(1,'/opt/tolvex/sounds/westminster.wav',45);"
                  "insert into pcmzonecode(zoneid,zonecode,zonenotes) values ('00','12','Front hall'),"
                  "('00','7','Gym'),('00','301','Library, second floor');"));
  // Set before the windows are opened, so the values are in place when they are drawn.
  gSettings.SetPCMZoneCount(12);
  gSettings.SetPCMTrunkExt("700");
  TfrmMain& main = Main();
  main.resize(1100, 760);
  main.show();

  QMdiSubWindow* seqSub = main.OpenChild(kSoundSequenceItem);
  ASSERT_TRUE(seqSub);
  auto& seq = *qobject_cast<TfrmSoundSequence*>(seqSub->widget());
  seq.LoadSequenceList(QStringLiteral("Morning Chimes"));
  Save(QStringLiteral("TfrmSoundSequence"), *seqSub);

  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmAddSoundSeq"), d);
    d.reject();
  };
  seq.btnAddSequenceClick();
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmAddSoundSeq-rename"), d);
    d.reject();
  };
  seq.btnRenameSequenceClick();
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmAddSound"), d);
    d.reject();
  };
  seq.btnAddSoundClick();
  // Rows count from 0 and follow the delay, so row 1 is the sound at 15 seconds. Edit needs
  // exactly one chosen row.
  seq.SoundGrid->selectRow(1);
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmAddSound-edit"), d);
    d.reject();
  };
  seq.btnEditSoundClick();
  dialogs_.answer = [&](QDialog& d) {
    // The name is typed for the picture's sake; the reject below drops it.
    static_cast<TfrmCopySoundSequence&>(d).teNewSequenceName->setText(QStringLiteral("Morning Chimes (copy)"));
    Save(QStringLiteral("TfrmCopySoundSequence"), d);
    d.reject();
  };
  seq.btnCopySequenceClick();
  seqSub->close();

  QMdiSubWindow* pcmSub = main.OpenChild(kPCMZoneManagerItem);
  ASSERT_TRUE(pcmSub);
  auto& pcm = *qobject_cast<TfrmPCMZoneManager*>(pcmSub->widget());
  Save(QStringLiteral("TfrmPCMZoneManager"), *pcmSub);
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmPCMZoneSettings"), d);
    d.reject();
  };
  pcm.btnConfigureClick();
  pcm.ZoneGrid->selectRow(2);
  dialogs_.answer = [&](QDialog& d) {
    Save(QStringLiteral("TfrmPCMAddZoneCode"), d);
    d.reject();
  };
  pcm.btnEditCodeClick();
}
