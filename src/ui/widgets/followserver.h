// A window's reload after a colleague's change, put off while a modal box
// or dialog is open: the code that opened it goes on reading the window's
// rows once it closes (the next bell of a multiple delete, the name the
// operator confirmed), and a reload under it would change them. Put off
// too while a list drops down (a combo box's): rebuilt under the operator,
// its Return would pick whatever row now stands where the one they meant
// stood.
#pragma once

#include <QObject>
#include <QTimer>
#include <QWidget>

#include <functional>

class TFollowServer : public QObject {
 public:
  TFollowServer(QWidget& owner, std::function<void()> reload);
  // Reloads now, or once no modal box, dialog or dropped-down list is open.
  void Request();

 private:
  QWidget& owner_;
  std::function<void()> reload_;
  QTimer retry_;
};
