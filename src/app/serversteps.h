// Plugs the long-lived server objects into their places in the host's start
// and stop order.
#pragma once

class TServerHost;

void ConfigureServerSteps(TServerHost& host);
