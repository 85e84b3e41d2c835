// Which tests may run beside others (--overlap), read from the tests'
// records: a test may run in the background when it judges itself and
// waits for no person, beside any test that shares no device with it and
// that neither record keeps apart (a shared device, a person's hands, a
// disturbed measurement).
#ifndef BOARDRUN_OVERLAP_H
#define BOARDRUN_OVERLAP_H

namespace boardrun {

// Whether the test may run in the background while the plan goes on.
bool runs_beside_others(const char* test);

// Whether the test needs the operator: it asks a question, or waits for
// hands or eyes.  An unknown test is taken to need the person.
bool needs_person(const char* test);

// Whether `other` may run while `background` runs in the background.
bool may_run_beside(const char* background, const char* other);

} // namespace boardrun

#endif
