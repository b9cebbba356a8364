/*
 * Keeps one text key per output device and answers whether a live page holds it, through a
 * callback plugged in at run time.
 */
#include "playback/pagedevices.h"

#include <atomic>

namespace {
std::atomic<bool (*)(const std::string&)> gPagePlaysOn{nullptr};
}  // namespace

std::string GroupDeviceKey(const std::string& group, int port) { return "group " + group + ":" + std::to_string(port); }

std::string PolycomDeviceKey(const std::string& group, int port, int channel) {
  return "polycom " + group + ":" + std::to_string(port) + " channel " + std::to_string(channel);
}

std::string CiscoPhoneDeviceKey(const std::string& phone) { return "cisco " + phone; }

std::string HostDeviceKey(const std::string& kind, const std::string& host) { return kind + " " + host; }

bool PagePlaysOn(const std::string& device) {
  // Loaded once, so the pointer tested is the one called even if SetPagePlaysOn runs meanwhile.
  const auto playsOn = gPagePlaysOn.load();
  return playsOn && playsOn(device);
}

void SetPagePlaysOn(bool (*playsOn)(const std::string& device)) { gPagePlaysOn.store(playsOn); }
