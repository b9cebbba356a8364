// The Sound Sequences window: the sequences, the timed sounds of the selected
// one, and the buttons that change both. Every list comes from a command
// reply and every change goes out as a command; after each change the window
// shows what the server holds.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

#include "ui/schedules/schedulemodels.h"
#include "ui/widgets/texts.h"

class TfrmAddSound;
class TfrmMain;

inline const QString kSoundSequenceItem = QStringLiteral("dxSoundSeq");

struct TSoundRecord {
  std::string soundid;
  std::string sequence;
  std::string soundfile;
  std::string timedelay;
};

class TfrmSoundSequence : public QWidget {
  Q_OBJECT
 public:
  // Gives the main window the window's factory, which enables its menu item
  // and toolbar button.
  static void Register(TfrmMain& main);
  // The open window, or nullptr.
  static TfrmSoundSequence* Open(const TfrmMain& main);

  explicit TfrmSoundSequence(TfrmMain& main);
  void UpdateStrings();

  // Reloads the sequences selecting sequencename (empty: the first) and the
  // sounds of the selected one.
  void LoadSequenceList(const QString& sequencename);
  // The sequences and sounds as the server holds them now, the same
  // sequence and sound chosen where they still are, none where they went.
  void FollowServer();
  void GetSoundData();
  void LoadSoundGrid(bool getseqdata);

  QString SelectedSequence() const { return cbSequence->currentText(); }
  // The key of the selected sequence, as listed; "" with none.
  std::string SelectedSequenceId() const;
  const std::vector<TSoundRecord>& Sounds() const { return soundlist; }

  // The buttons' actions.
  void btnAddSequenceClick();
  void btnRenameSequenceClick();
  void btnDeleteSequenceClick();
  void btnCopySequenceClick();
  void btnAddSoundClick();
  void btnEditSoundClick();
  void btnDeleteSoundClick();

  TfrmMain& Main() const { return main_; }
  QString Text(std::string_view key) const { return texts_.Text(key); }

  QComboBox* cbSequence = nullptr;
  QPushButton* btnAddSequence = nullptr;
  QPushButton* btnRenameSequence = nullptr;
  QPushButton* btnDeleteSequence = nullptr;
  QPushButton* btnCopySequence = nullptr;
  QTableWidget* SoundGrid = nullptr;
  QPushButton* btnAddSound = nullptr;
  QPushButton* btnEditSound = nullptr;
  QPushButton* btnDeleteSound = nullptr;

 private:
  // After Add or Edit Sound saved: the sound saved is the grid's current row.
  void ShowSavedSound(const TfrmAddSound& dialog);
  void SetSequenceButtons(bool enabled);
  void UpdateEditEnabled();
  void RefreshDayScheduler();
  QPoint QuestionAt() const;

  TfrmMain& main_;
  TUiTexts texts_;
  QLabel* lblSequence_ = nullptr;
  QLabel* lblSounds_ = nullptr;
  std::vector<TSequenceRecord> sequencelist;
  std::vector<TSoundRecord> soundlist;
  // While FollowServer reloads: the sequence and sounds to choose, by key.
  bool following_ = false;
  std::string followSequenceId_;
  std::vector<std::string> followSounds_;
  // The sequence chosen went meanwhile and the operator has chosen none
  // since.
  bool sequenceGone_ = false;
};
