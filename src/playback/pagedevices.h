// The output devices as live pages hold them, and whether a page plays on
// one now. A device is what a speaker listens to: a multicast group (or a
// Cisco zone's group) by address and port, a Polycom paging group by its
// channel besides (a site's group-paging phones listen on one address and
// port, and each paging group is a channel of it), a Cisco phone, a Barix
// unit or a PC client by its address.
//
// A bell, an alarm or recorded audio that shares a device with a page asks
// before it ends its own session there: an end packet on a Polycom channel,
// or a stop to a Cisco phone, while a page plays on it would end the page's
// session on the speakers.
#pragma once

#include <string>

std::string GroupDeviceKey(const std::string& group, int port);
// channel: the channel as stored (1-25), not as on the wire.
std::string PolycomDeviceKey(const std::string& group, int port, int channel);
std::string CiscoPhoneDeviceKey(const std::string& phone);
std::string HostDeviceKey(const std::string& kind, const std::string& host);

// Whether a live page plays on the device now. The pages' holds answer it
// once a page has ever taken a device (SetPagePlaysOn); until then no page
// plays anywhere.
bool PagePlaysOn(const std::string& device);
void SetPagePlaysOn(bool (*playsOn)(const std::string& device));
