// The dialogs of the Sound Sequences window: a sequence's name (add or
// rename), one timed sound (add or edit), and the name of a copy. Each sends
// its one command and, once the server took it, reloads the window.
#pragma once

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <string_view>

#include "ui/schedules/digitspinedit.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmSoundSequence;

// The longest delay of a sound, in seconds from the bell.
inline constexpr int kMaxSoundDelay = 6000;

// A delay edit with up and down arrows that takes any text, so that what the
// operator typed reaches the dialog's own checks; the arrows step a whole
// number within 0 to kMaxSoundDelay, the range assistive tools read.
class TDelayEdit : public TDigitSpinEdit {
  Q_OBJECT
 public:
  explicit TDelayEdit(QWidget* parent = nullptr);
  QValidator::State validate(QString& input, int& pos) const override;
};

// Places a dialog over the Sound Sequences window.
void PlaceOverSequenceWindow(QDialog& dialog, const TfrmSoundSequence& window);

class TfrmAddSoundSeq : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmAddSoundSeq(TfrmSoundSequence& window);
  void UpdateStrings();

  bool openadd = true;
  QString sequencename;  // rename: the sequence's present name
  std::string sequenceid;  // and its key, as listed

  void Frame11CustomAdvGlowButton1Click();

  QLabel* Label1 = nullptr;
  QLineEdit* teName = nullptr;
  TFrame1* Frame11 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmSoundSequence& window_;
  TUiTexts texts_;
  bool shown_ = false;
};

class TfrmAddSound : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmAddSound(TfrmSoundSequence& window);
  void UpdateStrings();

  bool openadd = true;
  QString sequencename;
  QString timedelay;  // edit: the sound's delay as the grid shows it
  QString soundfile;

  void Frame11CustomAdvGlowButton1Click();
  void btnBrowseClick();

  TDelayEdit* teDelay = nullptr;
  QComboBox* cbSequence = nullptr;
  QLineEdit* teSoundFile = nullptr;
  QPushButton* btnBrowse = nullptr;
  TFrame1* Frame11 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }
  void Warn(const QString& text);

  TfrmSoundSequence& window_;
  TUiTexts texts_;
  QLabel* lblDelay_ = nullptr;
  QLabel* lblDelayNote_ = nullptr;
  QLabel* lblSequence_ = nullptr;
  QLabel* lblSoundFile_ = nullptr;
  bool shown_ = false;
};

class TfrmCopySoundSequence : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmCopySoundSequence(TfrmSoundSequence& window);
  void UpdateStrings();

  QString oldsequencename;
  std::string oldsequenceid;  // its key, as listed

  void Frame11CustomAdvGlowButton1Click();

  QLabel* Label1 = nullptr;
  QLineEdit* teNewSequenceName = nullptr;
  TFrame1* Frame11 = nullptr;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmSoundSequence& window_;
  TUiTexts texts_;
};
