// The OK of every dialog reads its typed fields without the blanks around
// them, and leaves alone what is no typed value.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/addresstext.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/typedfields.h"

namespace {

TEST(TypedFields, OkDropsTheBlanksOfTypedFieldsOnly) {
  QDialog dialog;
  auto* layout = new QVBoxLayout(&dialog);
  auto* page = new QWidget(&dialog);
  layout->addWidget(page);
  const auto edit = [&](const char* text) {
    auto* e = new QLineEdit(QString::fromLatin1(text), page);
    return e;
  };
  struct TCase {
    const char* name;
    QLineEdit* field;
    QString after;
  };
  QLineEdit* password = edit(" pw ");
  password->setEchoMode(QLineEdit::Password);
  QLineEdit* readOnly = edit(" key ");
  readOnly->setReadOnly(true);
  QLineEdit* hidden = edit(" old 417 ");
  hidden->hide();
  auto* spin = new QSpinBox(page);
  auto* combo = new QComboBox(page);
  combo->setEditable(true);
  combo->setEditText(QStringLiteral(" Hall "));
  const TCase cases[] = {
      {"an extension", edit(" 417 "), QStringLiteral("417")},
      {"a domain with a tab", edit("\tschool.lan "), QStringLiteral("school.lan")},
      {"blanks inside stay", edit(" Front  desk "), QStringLiteral("Front  desk")},
      {"blanks only", edit("   "), QString()},
      {"a password is kept as typed", password, QStringLiteral(" pw ")},
      {"a read-only key", readOnly, QStringLiteral(" key ")},
      {"a hidden key", hidden, QStringLiteral(" old 417 ")},
      {"an editable list's text, its own to read", combo->lineEdit(), QStringLiteral(" Hall ")},
  };
  const QString spinText = spin->findChild<QLineEdit*>()->text();
  auto* bar = new TFrame1(&dialog);
  layout->addWidget(bar);
  bool okSaw = false;
  // The form's own OK handler, connected after the bar was made, already
  // meets the trimmed fields.
  QObject::connect(bar->CustomAdvGlowButton1, &QPushButton::clicked, &dialog,
                   [&] { okSaw = cases[0].field->text() == QStringLiteral("417"); });
  bar->CustomAdvGlowButton1->click();
  EXPECT_TRUE(okSaw);
  for (const TCase& c : cases) EXPECT_EQ(c.field->text(), c.after) << c.name;
  EXPECT_EQ(spin->findChild<QLineEdit*>()->text(), spinText);
}

// The windows and the server read a blank alike: every code point the
// server counts as one is dropped around a field and found inside a domain,
// and QString::trimmed, which many windows use, drops exactly these.
TEST(TypedFields, BlanksAreTheServersBlanks) {
  for (char32_t c = 0; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const QString blank(QChar(static_cast<char16_t>(c)));
    const QString padded = blank + QStringLiteral("a b") + blank;
    const bool server = IsBlankCodePoint(c);
    ASSERT_EQ(TrimBlanks(padded) == QStringLiteral("a b"), server) << std::hex << unsigned(c);
    ASSERT_EQ(padded.trimmed(), TrimBlanks(padded)) << std::hex << unsigned(c);
    ASSERT_EQ(HasBlank(QStringLiteral("a") + blank + QStringLiteral("b")), server) << std::hex << unsigned(c);
    ASSERT_EQ(std::string(TrimSpaces(padded.toStdString())), TrimBlanks(padded).toStdString())
        << std::hex << unsigned(c);
  }
}

TEST(TypedFields, TheFormOfAControlIsItsDialogOrItsChildWindowNotTheMainWindow) {
  QWidget main;
  auto* area = new QMdiArea(&main);
  auto* form = new QWidget;
  auto* inner = new QWidget(form);
  auto* field = new QLineEdit(inner);
  QMdiSubWindow* sub = area->addSubWindow(form);
  auto* beside = new QLineEdit(QStringLiteral(" beside "), &main);
  EXPECT_EQ(&FormOf(*field), form);
  QDialog dialog(&main);
  auto* inDialog = new QLineEdit(new QWidget(&dialog));
  EXPECT_EQ(&FormOf(*inDialog), &dialog);
  EXPECT_EQ(&FormOf(*beside), &main);
  (void)sub;
}

}  // namespace
