#include "overlap.h"

#include <cstring>

namespace boardrun {

namespace {

struct Beside {
    const char* test;
    // Tests it must not run beside, and why.
    const char* apart[8];
};

// GPS waits up to its whole limit for satellites on its own serial port
// and power switch.  The radios (the modem dialling or answering, the
// Bluetooth and wireless modules) would disturb the carrier-to-noise
// figures it judges by, and the receiver's load would disturb the battery
// voltage BATTERY measures.
const Beside table[] = {
    {"GPS", {"GSM", "DIAL", "BLUETOOTH", "WIRELESS", "BATTERY", "GPS", nullptr}},
};

const Beside* row(const char* test)
{
    for (const Beside& b : table)
        if (std::strcmp(b.test, test) == 0)
            return &b;
    return nullptr;
}

} // namespace

bool runs_beside_others(const char* test)
{
    return row(test) != nullptr;
}

bool may_run_beside(const char* background, const char* other)
{
    const Beside* b = row(background);
    if (!b)
        return false;
    for (const char* const* a = b->apart; *a; ++a)
        if (std::strcmp(*a, other) == 0)
            return false;
    return true;
}

} // namespace boardrun
