// Real-time scheduling for the threads whose wake-ups must be on time: the
// RTP and multicast senders, which pace a packet every few milliseconds, and
// the bell timer. Under load a normal thread can wake tens of milliseconds
// late; SCHED_FIFO at a modest priority wakes ahead of ordinary work while
// staying below the kernel's own real-time threads.
//
// The process needs the right to it: CAP_SYS_NICE, or an RLIMIT_RTPRIO of at
// least kRealtimePriority (a systemd unit's CPUSchedulingPolicy=fifo does
// both). Without it the threads run at normal priority, and the first
// refusal is logged once for the whole process.
#pragma once

#include <string_view>

inline constexpr int kRealtimePriority = 10;

// Asks SCHED_FIFO at kRealtimePriority for the calling thread. True when
// granted; who names the thread in the one log line of a refusal.
bool RequestRealtimeScheduling(std::string_view who);
