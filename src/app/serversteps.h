// The program's server steps: their names, the order they start in, the
// order they stop in, and what each one starts and stops.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TServerHost;

// Every step, in start order. The delayed step is started by a one-shot timer
// kDelayedServerStepDelay after all the others.
const std::vector<std::string>& ServerStartOrder();
// Every step, in stop order.
const std::vector<std::string>& ServerStopOrder();
inline constexpr std::string_view kDelayedServerStep = "WebAppServer";
inline constexpr std::chrono::milliseconds kDelayedServerStepDelay{1000};

// The program's host: every step, each with its object plugged in.
std::unique_ptr<TServerHost> MakeServerHost();
// Plugs every object into its step of the host. Throws std::invalid_argument
// when the host lacks one of the steps, so no start or stop is dropped.
void ConfigureServerSteps(TServerHost& host);
