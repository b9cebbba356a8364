/*
 * The constructor builds the dialog's widgets without text, and UpdateStrings then fills them in.
 * The same method runs again on each language change, so an open box follows the new language. The
 * name and version come from global variables, the other texts from the table under the frmAbout
 * name.
 */
#include "ui/main/about.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

#include "core/globals.h"
#include "ui/main/mainwindow.h"
#include "ui/widgets/placement.h"
#include "ui/widgets/texts.h"

namespace {
const TTextTable kTexts = {
    {"Caption", "About TollHarbinger"},
    {"lblBuild", "Bell, paging, intercom and emergency notification server"},
};
}  // namespace

// The main window is the Qt parent, so it deletes a box that still exists when it goes.
TfrmAbout::TfrmAbout(TfrmMain& main) : QDialog(&main), main_(main) {
  setObjectName(QStringLiteral("frmAbout"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* group = new QGroupBox(this);
  group->setObjectName(QStringLiteral("GroupBox1"));
  auto* row = new QHBoxLayout(group);
  auto* picture = new QLabel(group);
  picture->setObjectName(QStringLiteral("Image1"));
  picture->setPixmap(main_.windowIcon().pixmap(64, 64));
  picture->setAlignment(Qt::AlignTop);
  row->addWidget(picture);
  auto* text = new QVBoxLayout;
  name_ = new QLabel(group);
  name_->setObjectName(QStringLiteral("lblProgramName"));
  QFont big = name_->font();
  // The size is relative to the label's own font: 10 points become 16.
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setBold(true);
  name_->setFont(big);
  text->addWidget(name_);
  build_ = new QLabel(group);
  build_->setObjectName(QStringLiteral("lblBuild"));
  build_->setWordWrap(true);
  text->addWidget(build_);
  lblVersion = new QLabel(group);
  lblVersion->setObjectName(QStringLiteral("lblVersion"));
  text->addWidget(lblVersion);
  text->addStretch(1);
  row->addLayout(text, 1);
  outer->addWidget(group, 1);
  Frame11 = new TFrame1(this);
  Frame11->ShowOkOnly();
  outer->addWidget(Frame11, 0, Qt::AlignHCenter);
  connect(Frame11->CustomAdvGlowButton1, &QPushButton::clicked, this, &TfrmAbout::accept);
  // The texts must be in place before the resize below, because the size hint depends on them.
  UpdateStrings();
  connect(&TLanguageSignal::Instance(), &TLanguageSignal::languageChanged, this, &TfrmAbout::UpdateStrings);
  // The width is fixed and the height has a floor: a hint of 170 gives 200, one of 240 stays 240.
  resize(360, std::max(sizeHint().height(), 200));
  const QScreen* screen = main_.screen() ? main_.screen() : QGuiApplication::primaryScreen();
  // Without a screen for the main window the primary one counts, and without that a size of 1024
  // by 768.
  move(CentredOver(main_.frameGeometry(), frameGeometry().size(), screen ? screen->geometry().size() : QSize(1024, 768)));
}

void TfrmAbout::UpdateStrings() {
  // The table object is made anew on each call and not kept, so no text of the former language
  // stays behind.
  const TUiTexts texts("frmAbout", kTexts);
  setWindowTitle(texts.Text("Caption"));
  name_->setText(QString::fromStdString(gProgramName));
  build_->setText(texts.Text("lblBuild"));
  lblVersion->setText(QString::fromStdString(gVersionCaption));
}
