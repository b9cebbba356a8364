// The DEVICEMANAGER commands of the PC clients: list the known clients with
// their connected state, remove one, switch the family on and off, set the
// ports and transport of their audio, and play or stop a test sound on one.
//
// The PC client server lives above this layer: the commands reach a running
// server through gPCClientPlayer(), and the program plugs in how a server is
// started (SetPCServerStarter).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "devices/devicemanagerfunctions.h"

class TRequestReader;
class TThreadDB;

using TPCClientCommandHandler = void (*)(const TRequestReader& request, std::string& reply, TThreadDB& db);

struct TPCClientCommand {
  std::string_view name;
  TPCClientCommandHandler run;
};

inline constexpr std::size_t kPCClientCommandCount = 6;
extern const TPCClientCommand kPCClientCommands[kPCClientCommandCount];

inline constexpr long long kPCErrServerPort = -2003;
inline constexpr long long kPCErrUDPPort = -2004;
inline constexpr long long kPCErrIntercomPort = -2005;
inline constexpr long long kPCErrCommandPort = -2006;
inline constexpr std::string_view kPCMsgServerPort = "WARNING: Invalid server port";
inline constexpr std::string_view kPCMsgUDPPort = "WARNING: Invalid UDP port";
inline constexpr std::string_view kPCMsgIntercomPort = "WARNING: Invalid Intercom UDP port";
inline constexpr std::string_view kPCMsgCommandPort = "WARNING: PC Client UDP Command Port";
inline constexpr std::string_view kPCMsgOutsideSounds = kDevMsgOutsideSounds;

void ListPCClients(const TRequestReader& request, std::string& reply, TThreadDB& db);
void RemovePCClient(const TRequestReader& request, std::string& reply, TThreadDB& db);
void TogglePCClients(const TRequestReader& request, std::string& reply, TThreadDB& db);
void PCClientSetOptions(const TRequestReader& request, std::string& reply, TThreadDB& db);
void TestPCClientSound(const TRequestReader& request, std::string& reply, TThreadDB& db);
void StopPCClientTest(const TRequestReader& request, std::string& reply, TThreadDB& db);

// Starts the PC client server listening on bindAddress ("" every address):
// the running one listens again, or a new one is made when there is none or
// the running one cannot listen. Returns "" when a server listens, else why
// not.
using TPCServerStarter = std::function<std::string(const std::string& bindAddress)>;
void SetPCServerStarter(TPCServerStarter starter);
// Where a server that TOGGLEPCCLIENTS makes listens; every address unless
// set otherwise (tests keep it on the loopback).
std::string PCServerBindAddress();
void SetPCServerBindAddress(const std::string& address);
