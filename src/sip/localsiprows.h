// Reading table localsip, shared by the SIP manager's load and by the device
// commands that list the table while no manager runs, so both see a row the
// same way (the default server, a missing notification).
#pragma once

#include "core/globalvars.h"
#include "platform/sqlitedb.h"

// Every row of localsip, in extension order, with the columns
// ReadLocalSIPRow takes.
inline constexpr const char* kLocalSIPSelect =
    "select sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,zoneid,"
    "playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,"
    "pageamplification from localsip order by sipextension;";

// The current row of a kLocalSIPSelect query into e (the manager's entry or
// the commands' copy; both name the fields alike). A row on the default
// server takes the server and domain from s; a row without a notification
// gets -1. The entry counts as enabled.
template <class TExt>
void ReadLocalSIPRow(const TQuery& q, const TServerSettings::Values& s, TExt& e) {
  e.extension = q.FieldByName("sipextension").AsString();
  e.password = q.FieldByName("sippassword").AsString();
  if (q.FieldByName("usedefaultserver").AsBoolean()) {
    e.sipserverip = s.SIPServerIP;
    e.sipserverport = s.SIPServerPort;
    e.sipdomain = s.SIPDomain;
  } else {
    e.sipserverip = q.FieldByName("sipserverip").AsString();
    e.sipserverport = static_cast<int>(q.FieldByName("sipserverport").AsInteger());
  }
  e.siplocalport = static_cast<int>(q.FieldByName("siplocalport").AsInteger());
  e.zoneid = static_cast<int>(q.FieldByName("zoneid").AsInteger());
  e.playconnectsoundfile = q.FieldByName("playconnectsoundfile").AsBoolean();
  e.connectsoundfile = q.FieldByName("connectsoundfile").AsString();
  e.sipauthname = q.FieldByName("sipauthname").AsString();
  e.sipdisplayname = q.FieldByName("sipdisplayname").AsString();
  e.notificationid =
      q.FieldByName("notificationid").IsNull() ? -1 : static_cast<int>(q.FieldByName("notificationid").AsInteger());
  e.pageannouncefile = q.FieldByName("pageannouncefile").AsString();
  e.pageamplification = static_cast<int>(q.FieldByName("pageamplification").AsInteger());
  e.enabled = true;
}
