// A network namespace of the test's own, so multicast groups can be tried
// without a datagram reaching any real network.
#pragma once

#include <functional>
#include <string>

// Runs body on a thread of its own inside a fresh network namespace that
// holds only the loopback interface, brought up. Threads that body starts
// live in the namespace too, so groups and dead routes can be tried there
// without a datagram reaching any real network. Returns "" when body ran,
// else why it could not.
std::string RunInPrivateNetwork(const std::function<void()>& body);
