#pragma once

// A build that a hand-over started proves itself once its server listens.
// Until then its marker stands, and a start that fails puts the previous
// program back (or, in an update folder, marks the build as failed).

namespace tavo::restart {

// At start-up: a build that ended before it had started last time is rolled
// back; otherwise the marker notes this start attempt. May end the process.
void pending_previous();

// After a fatal start-up error of a build that has not proven itself: puts the
// previous program back and starts it, or (in an update folder) marks this
// build as failed and answers true, and the process then ends with 75. A
// proven build (no marker) answers false and nothing changes.
bool check_previous();

// Once the server listens: this build has proven itself; leftover downloads go.
void started();

}  // namespace tavo::restart
