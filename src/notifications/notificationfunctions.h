// The NOTIFICATION commands: list, read, add, edit and delete the stored
// emergency notifications and their action and post-action steps, read and
// replace the Barionet inputs that trigger them, store the notification
// settings, and start and stop an alert by command.
//
// Notification names are bound as sent: they are never quote-doubled. A
// change is made whole in one transaction or not at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/commandfamily.h"

class TQuery;
class TRequestReader;
class TThreadDB;

// The router the in-process command thread calls for object NOTIFICATION.
// An unknown command leaves reply empty.
void ProcessNotificationCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

// While one lives, the commands its thread routes come from a remote client
// of the web app server, which may name an icon only as a bare file name of
// the notification icons folder.
class TRemoteNotificationRequest {
 public:
  TRemoteNotificationRequest();
  ~TRemoteNotificationRequest();
  TRemoteNotificationRequest(const TRemoteNotificationRequest&) = delete;
  TRemoteNotificationRequest& operator=(const TRemoteNotificationRequest&) = delete;

 private:
  bool outer_;
};
bool IsRemoteNotificationRequest();

// The folder the notification icons are served from.
std::string NotificationIconsFolder();
// The largest icon file served.
inline constexpr std::size_t kMaxNotificationIconBytes = std::size_t{4} << 20;

class TNotificationFunctions {
 public:
  using Entry = TCommandEntry<TNotificationFunctions>;
  static const Entry kCommands[];
  static const Entry* Find(std::string_view command);

  TNotificationFunctions() : remote_(IsRemoteNotificationRequest()) {}

  void ListNotifications(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ListNotificationsWeb(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetNotification(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetNotificationWeb(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void AddNotification(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void EditNotification(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void DeleteNotification(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void ActivateAlert(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void StopAlert(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UpdateNotificationSettings(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UpdateBarionetList(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetBarionetList(const TRequestReader& request, std::string& reply, TThreadDB& db);

  // The steps (notificationactionfunctions.cpp). An add, an edit, a delete
  // with its renumbering and a move are each one transaction, so the steps
  // of a notification stay numbered 1..n whatever other clients do.
  void GetNotificationActions(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetNotificationActionCount(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetNotificationAction(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetPostNotificationAction(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void AddAction(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void EditAction(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void DeleteAction(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void MoveActionUp(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void MoveActionDown(const TRequestReader& request, std::string& reply, TThreadDB& db);

 private:
  // What an add and an edit both store besides the name.
  struct TFields {
    bool enabled = false;
    bool confirm = false;
    std::string image;
    std::string sipcode;
  };
  // Reads them (the flags at parameters firstFlag and firstFlag+1); false
  // (and reply set) when the image is refused.
  bool ReadFields(const TRequestReader& request, std::size_t firstFlag, TFields& fields, std::string& reply) const;
  static void BindFields(TQuery& q, const TFields& fields, const std::string& caption);
  // The image of an add or edit; "" (and reply set) when it is refused.
  bool ImageAllowed(const std::string& image, std::string& reply) const;
  void GetNotificationCommon(const TRequestReader& request, std::string& reply, TThreadDB& db, bool web);
  void GetActionCommon(const TRequestReader& request, std::string& reply, TThreadDB& db, bool postmode);
  void MoveAction(const TRequestReader& request, std::string& reply, TThreadDB& db, bool up);

  bool remote_;
};
