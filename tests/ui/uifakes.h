// The scripted seams of the window tests: message boxes answered from a
// script, a notification-area icon that is always there, help and web pages
// that are only noted, modal dialogs answered without a nested event loop,
// and a spy on the command road.
#pragma once

#include <QDialog>
#include <QMenu>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/xmlenvelope.h"
#include "ui/services/commandsender.h"
#include "ui/services/desktopservices.h"
#include "ui/services/messageboxes.h"
#include "ui/services/trayicon.h"

class TScriptedMessageBoxes final : public TMessageBoxes {
 public:
  // The next boxes' answers; a box without one is closed (DismissAnswer).
  void Answer(unsigned button) { answers_.push_back(button); }
  // Answers no box asked for are dropped.
  void ForgetAnswers() { answers_.clear(); }
  unsigned Show(QWidget*, const TBoxRequest& request) override {
    shown.push_back(request);
    // What a colleague does while the box is open.
    if (whileOpen) std::exchange(whileOpen, nullptr)();
    if (answers_.empty()) return DismissAnswer(request.buttons);
    const unsigned a = answers_.front();
    answers_.pop_front();
    return a;
  }
  std::vector<TBoxRequest> shown;
  // Run once, while the next box is open.
  std::function<void()> whileOpen;

 private:
  std::deque<unsigned> answers_;
};

class TFakeTrayIcon final : public TTrayIcon {
  Q_OBJECT
 public:
  bool available = true;
  bool Available() const override { return available; }
  void Show(const QIcon& icon, const QString& tip, QMenu* menu) override {
    visible_ = true;
    this->icon = icon;
    this->tip = tip;
    this->menu = menu;
  }
  void Hide() override { visible_ = false; }
  bool Visible() const override { return visible_; }
  void DoubleClick() { emit restoreRequested(); }
  QIcon icon;
  QString tip;
  QMenu* menu = nullptr;

 private:
  bool visible_ = false;
};

class TRecordingHelp final : public THelpService {
 public:
  bool ShowHelp(const QString& file, int context) override {
    help.emplace_back(file, context);
    return answer;
  }
  bool OpenUrl(const QUrl& url) override {
    urls.push_back(url);
    return true;
  }
  bool answer = true;
  std::vector<std::pair<QString, int>> help;
  std::vector<QUrl> urls;
};

// Answers a modal dialog from the test: the dialog is shown (not executed),
// answer works its controls and presses its buttons, and the result the
// dialog was left with is returned. Without an answer the dialog is
// cancelled.
class TScriptedDialogs final : public TDialogLauncher {
 public:
  std::function<void(QDialog&)> answer;
  int Exec(QDialog& dialog) override {
    ++opened;
    dialog.setResult(QDialog::Rejected);
    dialog.show();
    if (answer)
      answer(dialog);
    else
      dialog.reject();
    const int result = dialog.result();
    stillOpen = dialog.isVisible();
    dialog.hide();
    return result;
  }
  int opened = 0;
  bool stillOpen = false;
};

// Sees every request a window sends and passes it on.
class TCommandSpy final : public TCommandSender {
 public:
  explicit TCommandSpy(TCommandSender& next) : next_(next) {}
  std::string Send(const std::string& request) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(request);
    }
    return next_.Send(request);
  }
  std::string Send(const std::string& request, std::chrono::milliseconds timeout) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.push_back(request);
      timeouts_.push_back(timeout);
    }
    return next_.Send(request, timeout);
  }
  // The waits asked for by the senders that chose one.
  std::vector<std::chrono::milliseconds> Timeouts() const {
    std::lock_guard<std::mutex> g(lock_);
    return timeouts_;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    requests_.clear();
  }
  // The requests of one command, each as its PARAMETERS (name, value) pairs.
  std::vector<TXmlAttrs> Sent(const std::string& object, const std::string& command) const {
    std::vector<TXmlAttrs> out;
    for (const std::string& text : Requests()) {
      const TRequestReader r(text);
      if (r.ObjectName() != object || r.CommandName() != command) continue;
      TXmlAttrs params;
      for (std::size_t i = 0; i < r.ParamCount(); ++i) params.emplace_back(r.Parameters().AttrName(i), r.Param(i));
      out.push_back(std::move(params));
    }
    return out;
  }

 private:
  TCommandSender& next_;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<std::chrono::milliseconds> timeouts_;
};
