#include "overlap.h"

#include <cstring>

#include "verdicts.h"

namespace boardrun {

namespace {

bool listed(const char* const* list, size_t n, const char* what)
{
    for (size_t i = 0; i < n && list[i]; ++i)
        if (std::strcmp(list[i], what) == 0)
            return true;
    return false;
}

} // namespace

// A test that judges itself and needs no person: its record says so.
bool runs_beside_others(const char* test)
{
    const VerdictRow* r = verdict_row(test);
    return r && r->kind == Kind::judged && !*r->prompt && !*r->question;
}

bool needs_person(const char* test)
{
    const VerdictRow* r = verdict_row(test);
    return !r || r->kind == Kind::operator_ || *r->prompt || *r->question;
}

// Neither record keeps the other apart, and they open no device in common.
bool may_run_beside(const char* background, const char* other)
{
    const VerdictRow* a = verdict_row(background);
    const VerdictRow* b = verdict_row(other);
    if (!a || !b || std::strcmp(a->name, b->name) == 0)
        return false;
    if (listed(a->apart, records::max_apart, b->name) || listed(b->apart, records::max_apart, a->name))
        return false;
    for (size_t i = 0; i < records::max_devices && a->devices[i]; ++i)
        if (listed(b->devices, records::max_devices, a->devices[i]))
            return false;
    return true;
}

} // namespace boardrun
