#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include "options.h"

namespace velquon::load {

struct Figures {
    // registration
    double regPerSecond = 0, regP50Ms = 0, regP99Ms = 0, regCpuUs = 0;
    long registrations = 0;
    double connectCpuUs = 0;
    // pushes at a fixed rate
    double rateRoomP50Ms = 0, rateRoomP99Ms = 0, rateCpuUsPerMsg = 0;
    long rateDelivered = 0, rateExpected = 0;
    // burst
    double burstMsgsPerSecond = 0, burstCpuUsPerMsg = 0;
    long burstDelivered = 0, burstExpected = 0;
    double burstLostPct = 0;
    // the controller
    long peakRssKb = 0, threads = 0, rssAfterRegKb = 0, rssIdleKb = 0, rssAfterLeaveKb = 0;
    // the load program itself
    double loadCpuUsPerMsg = 0;
};

// Starts the fake backend and the test host, logs the host in, drives it with the PCs through the
// three phases and stops it again.
Figures RunLoad(const Options& o);

// The self-test's plain answerer of registrations: its threads and the size of its answer.
constexpr std::size_t kAnswerThreads = 2;
constexpr std::size_t kPlainAnswerBytes = 1200;

struct SelfTestFigures {
    double messagesPerSecond = 0, cpuUsPerMessage = 0;
    long delivered = 0, expected = 0;
    // The plain sender's own CPU per delivered message: what sending alone costs on this machine.
    double senderCpuUsRate = 0, senderCpuUsBurst = 0;
    long rateDelivered = 0, rateExpected = 0;
    // The same for a plain answerer of registrations: its CPU per answer, and answers had.
    double answerCpuUs = 0;
    long answers = 0, answersExpected = 0;
};

SelfTestFigures RunSelfTest(const Options& o);

// How long a child is given to end on SIGTERM before it is killed.
inline constexpr std::chrono::seconds kStopBound{5};

// Before any thread exists: the namespace is the calling thread's.
void EnterOwnNetworkNamespace();

// This process's own CPU time, user and system, in microseconds.
double SelfCpuMicros();

}  // namespace velquon::load
