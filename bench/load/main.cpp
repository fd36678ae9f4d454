// velquon-load: drives the controller's client-PC side from outside and reports the controller's
// CPU time per unit of work. It runs in a network namespace of its own (loopback only), starts the
// fake backend and the test host there as processes, logs the host in over its bridge, opens N
// client-PC connections and then runs three phases: registrations, state updates at a fixed rate,
// and a burst of state updates. Every loop is bounded in count and in time. --self-test puts a
// plain forked sender in place of the controller and measures how many messages/s the load
// program itself can take, and what the plain sender's sends alone cost it (the floor under the
// controller's push figures on this machine).

#include <signal.h>

#include "options.h"
#include "report.h"
#include "run.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const velquon::load::Options o = velquon::load::ParseOptions(argc, argv);

    // Before any thread exists: the namespace is the calling thread's.
    velquon::load::EnterOwnNetworkNamespace();
    if (o.selfTest) {
        const auto f = velquon::load::RunSelfTest(o);
        velquon::load::PrintSelfTest(o, f);
        return f.delivered == f.expected && f.rateDelivered == f.rateExpected &&
                       f.answers == f.answersExpected
                   ? 0
                   : 1;
    }
    velquon::load::PrintFigures(o, velquon::load::RunLoad(o));
    return 0;
}
