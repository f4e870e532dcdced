// A request to stop from outside (Ctrl+C, a service stop, SIGINT/SIGTERM).
// Long transfers ask Interrupted() between pieces and wind down cleanly
// (an unfinished multipart upload is aborted) instead of dying mid-request.
#pragma once

namespace velmor::platform {

// From now on an interrupt only sets the flag; the program decides when to
// stop. Safe to call more than once.
void CatchInterrupts();

// Whether an interrupt came since CatchInterrupts.
bool Interrupted();

}  // namespace velmor::platform
