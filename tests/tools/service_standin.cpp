// rmngr.exe and ras.exe: a test-only stand-in for the processes of a 1C
// server that velmor finds running, the cluster manager and the cluster
// administration service, and whose executable path it reads. The suites
// copy it under those names into a platform's bin folder and start it from
// there; it only keeps running (standin::keepRunning) until they stop it.
// The real programs run as services with options of their own; the suites
// give none and the stand-in reads none.
#include "standin.h"

int main() {
    standin::keepRunning();
    return 0;
}
