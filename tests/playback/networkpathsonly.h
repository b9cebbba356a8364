// The network paths of this layer on their own: the paths that drive
// devices belong to the layer above and reach nothing here.
#pragma once

#include <string>
#include <vector>

#include "playback/networkbelloutputs.h"

class TNetworkPathsOnly final : public TNetworkBellOutputs {
 public:
  void PlayCiscoZones(TBellPlay&, const std::vector<std::string>&) override {}
  void SendBarixCommand(TBellPlay&, const std::vector<std::string>&, const std::string&) override {}
  void PlayToPlayerService(TBellPlay&, const std::vector<std::string>&) override {}
  std::vector<int> PlayToBarix(TBellPlay&, const std::vector<std::string>&) override { return {}; }
  void CloseBarixLinks(int, const std::vector<int>&) override {}
};
