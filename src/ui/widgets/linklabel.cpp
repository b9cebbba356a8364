/*
 * Presents a TLinkLabel to assistive tools as a link that can be pressed. The first label built
 * registers a factory with Qt, which then asks it for an accessible object, and TAccessibleLink
 * answers from the label's current text and enabled state. Its press action emits the label's own
 * linkActivated, so the slots that serve a click serve it too.
 */
#include "ui/widgets/linklabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QRegularExpression>
#include <QTextDocumentFragment>

namespace {

class TAccessibleLink final : public QAccessibleWidget {
 public:
  explicit TAccessibleLink(TLinkLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}

  QString text(QAccessible::Text t) const override {
    // A name set on the widget wins; otherwise the label's markup is reduced to plain text, so no
    // tags are read out.
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
      return QTextDocumentFragment::fromHtml(Label()->text()).toPlainText();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.linked = true;
    return s;
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (Label()->isEnabled()) names.prepend(pressAction());
    return names;
  }
  void doAction(const QString& name) override {
    if (name != pressAction()) return QAccessibleWidget::doAction(name);
    if (!Label()->isEnabled()) return;
    static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
    // The target is whatever stands between the double quotes of the first href in the label's
    // text.
    emit Label()->linkActivated(href.match(Label()->text()).captured(1));
  }

 private:
  TLinkLabel* Label() const { return static_cast<TLinkLabel*>(widget()); }
};

QAccessibleInterface* LinkAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("TLinkLabel"))
    if (auto* label = qobject_cast<TLinkLabel*>(object)) return new TAccessibleLink(label);
  return nullptr;
}

}  // namespace

TLinkLabel::TLinkLabel(QWidget* parent) : QLabel(parent) {
  // A function's static is initialised once, so further labels do not install the factory again.
  static const bool installed = [] {
    QAccessible::installFactory(LinkAccessible);
    return true;
  }();
  (void)installed;
}
