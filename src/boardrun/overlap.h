// Which tests may run beside others (--overlap): the one place that says
// so.  A test may run in the background when it judges itself, waits for
// no person and shares no device with, nor has its measurement disturbed
// by, the tests that run meanwhile.
#ifndef BOARDRUN_OVERLAP_H
#define BOARDRUN_OVERLAP_H

namespace boardrun {

// Whether the test may run in the background while the plan goes on.
bool runs_beside_others(const char* test);

// Whether `other` may run while `background` runs in the background.
bool may_run_beside(const char* background, const char* other);

} // namespace boardrun

#endif
