/*
 * Prints a run's figures twice: first as a pipe-delimited table for a person to read, then as one
 * line of JSON under snake_case keys for scripts. PrintSelfTest covers the self-test, where a
 * plain forked sender and answerer stand in for the controller. PrintFigures covers the full run
 * against the controller. Per-core rates are derived from CPU microseconds per message, and RSS
 * values held in kB are turned into MB.
 */
#include "report.h"

#include <cmath>
#include <cstdio>

#include "util/json.h"

namespace velquon::load {

using velquon::util::Json;

// The header repeats the options that shape the figures; n is already rooms × machines as
// ParseOptions left it.
void PrintSelfTest(const Options& o, const SelfTestFigures& f) {
    std::printf(
        "velquon-load --self-test: %d connections (%d rooms x %d), %d pushes, %d frames per write, %d "
        "threads\n",
        o.n, o.rooms, o.machines, o.burst, o.selfTestFrames, o.threads);
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| messages/s taken | %.0f |\n", f.messagesPerSecond);
    // The per-core rate is 1e6 divided by the microseconds per message, so 2.50 us gives 400000
    // msgs/s. A zero figure prints 0 instead of dividing by zero.
    std::printf("| load program CPU per received message | %.2f us (%.0f msgs/s per core) |\n",
                f.cpuUsPerMessage, f.cpuUsPerMessage > 0 ? 1e6 / f.cpuUsPerMessage : 0);
    std::printf("| delivered | %ld of %ld |\n", f.delivered, f.expected);
    // The rate line names the push rate the figure was taken at, since sender CPU per message
    // depends on it.
    std::printf("| plain sender CPU per delivered message, %d pushes/s | %.2f us (%ld of %ld delivered) |\n",
                o.rate, f.senderCpuUsRate, f.rateDelivered, f.rateExpected);
    std::printf("| plain sender CPU per delivered message, burst | %.2f us |\n", f.senderCpuUsBurst);
    // The answer size and thread count are constants from run.h, printed so the figure can be
    // compared with the controller's CPU per registration.
    std::printf(
        "| plain answerer CPU per registration answered (%zu B answer, %zu threads) | %.2f us (%ld of %ld) "
        "|\n",
        kPlainAnswerBytes, kAnswerThreads, f.answerCpuUs, f.answers, f.answersExpected);
    // messages_per_s is rounded to a whole number. The other doubles go into the JSON unrounded,
    // unlike the table's fixed decimals.
    Json j{{"self_test", true},
           {"n", o.n},
           {"rooms", o.rooms},
           {"machines", o.machines},
           {"burst", o.burst},
           {"frames_per_write", o.selfTestFrames},
           {"threads", o.threads},
           {"messages_per_s", std::round(f.messagesPerSecond)},
           {"load_cpu_us_per_message", f.cpuUsPerMessage},
           {"delivered", f.delivered},
           {"expected", f.expected},
           {"rate", o.rate},
           {"rate_pushes", o.ratePushes},
           {"rate_delivered", f.rateDelivered},
           {"sender_cpu_us_per_message_rate", f.senderCpuUsRate},
           {"sender_cpu_us_per_message_burst", f.senderCpuUsBurst},
           {"answerer_cpu_us_per_registration", f.answerCpuUs},
           {"answers", f.answers}};
    std::printf("%s\n", j.dump().c_str());
}

// The header repeats the options that decide what a figure covers: rounds, push count and rate,
// and burst size.
void PrintFigures(const Options& o, const Figures& f) {
    std::printf(
        "velquon-load: N=%d (%d rooms x %d machines), %d registration rounds, %d pushes at %d/s, burst %d\n",
        o.n, o.rooms, o.machines, o.regRounds, o.ratePushes, o.rate, o.burst);
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| registrations/s | %.0f |\n", f.regPerSecond);
    // The window is printed next to the latencies because the share of registrations each worker
    // has outstanding is derived from it, and that shapes the percentiles.
    std::printf("| registration p50 / p99 (window %d) | %.2f ms / %.2f ms |\n", o.window, f.regP50Ms,
                f.regP99Ms);
    std::printf("| CPU per registration | %.1f us |\n", f.regCpuUs);
    std::printf("| CPU per connection opened | %.1f us |\n", f.connectCpuUs);
    // For each push, this is the time from its write to the control socket until the last machine
    // of its room got it. Only pushes that reached every machine of their room count.
    std::printf("| whole room reached at %d pushes/s, p50 / p99 | %.2f ms / %.2f ms |\n", o.rate,
                f.rateRoomP50Ms, f.rateRoomP99Ms);
    std::printf("| CPU per delivered push message, %d pushes/s | %.2f us |\n", o.rate, f.rateCpuUsPerMsg);
    std::printf("| deliveries at %d pushes/s | %ld of %ld |\n", o.rate, f.rateDelivered, f.rateExpected);
    // The burst rate is delivered messages divided by the time from the burst's first write to its
    // latest delivery.
    std::printf("| burst: delivered messages/s | %.0f |\n", f.burstMsgsPerSecond);
    std::printf("| burst: CPU per message | %.2f us |\n", f.burstCpuUsPerMsg);
    // The loss is the share of expected deliveries (pushes × machines) that never arrived: 199000
    // of 200000 prints 0.50 %.
    std::printf("| burst: deliveries lost | %.2f %% (%ld of %ld delivered) |\n", f.burstLostPct,
                f.burstDelivered, f.burstExpected);
    // VmHWM and the other RSS figures are in kB, so dividing by 1024 gives MB: 524288 kB prints
    // 512.0 MB.
    std::printf("| peak RSS (VmHWM) | %.1f MB |\n", static_cast<double>(f.peakRssKb) / 1024);
    std::printf("| RSS logged in, before the PCs connect | %.1f MB |\n",
                static_cast<double>(f.rssIdleKb) / 1024);
    std::printf("| RSS after registrations | %.1f MB |\n", static_cast<double>(f.rssAfterRegKb) / 1024);
    std::printf("| RSS after the PCs left | %.1f MB |\n", static_cast<double>(f.rssAfterLeaveKb) / 1024);
    std::printf("| threads | %ld |\n", f.threads);
    // The load program's own CPU is taken over the burst only and divided by the messages it
    // received there. The per-core rate is guarded against zero like the self-test's.
    std::printf("| load program CPU per received message (burst) | %.2f us (%.0f msgs/s per core) |\n",
                f.loadCpuUsPerMsg, f.loadCpuUsPerMsg > 0 ? 1e6 / f.loadCpuUsPerMsg : 0);
    // registrations_per_s and burst_messages_per_s are rounded like messages_per_s in the
    // self-test. RSS values are written in MB through the same division by 1024 as the table.
    Json j{{"n", o.n},
           {"rooms", o.rooms},
           {"machines", o.machines},
           {"registrations_per_s", std::round(f.regPerSecond)},
           {"registration_p50_ms", f.regP50Ms},
           {"registration_p99_ms", f.regP99Ms},
           {"cpu_us_per_registration", f.regCpuUs},
           {"cpu_us_per_connection", f.connectCpuUs},
           {"rate", o.rate},
           {"room_reached_p50_ms", f.rateRoomP50Ms},
           {"room_reached_p99_ms", f.rateRoomP99Ms},
           {"cpu_us_per_push_message_rate", f.rateCpuUsPerMsg},
           {"rate_delivered", f.rateDelivered},
           {"rate_expected", f.rateExpected},
           {"burst", o.burst},
           {"burst_messages_per_s", std::round(f.burstMsgsPerSecond)},
           {"cpu_us_per_push_message_burst", f.burstCpuUsPerMsg},
           {"burst_lost_pct", f.burstLostPct},
           {"burst_delivered", f.burstDelivered},
           {"burst_expected", f.burstExpected},
           {"peak_rss_mb", static_cast<double>(f.peakRssKb) / 1024},
           {"rss_after_leave_mb", static_cast<double>(f.rssAfterLeaveKb) / 1024},
           {"threads", f.threads},
           {"load_cpu_us_per_message", f.loadCpuUsPerMsg}};
    std::printf("%s\n", j.dump().c_str());
}

}  // namespace velquon::load
