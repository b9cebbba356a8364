// A window's reload after a colleague's change, put off while a modal box
// or dialog is open: the code that opened it goes on reading the window's
// rows once it closes (the next bell of a multiple delete, the name the
// operator confirmed), and a reload under it would change them.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

class TFollowServer : public QObject {
 public:
  TFollowServer(QObject& owner, std::function<void()> reload);
  // Reloads now, or once no modal box or dialog is open.
  void Request();

 private:
  std::function<void()> reload_;
  QTimer retry_;
};
