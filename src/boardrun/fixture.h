// A fixture: several boards at one station, each in a slot of its own,
// each reached by its own command (a --via prefix).  Read from a file, a
// slot a line:
//
//     # name   how to reach its board
//     slot-1   ssh -tt root@board-1
//     slot-2   boardsim --on slot-2 --exec
//
// Blank lines and lines starting with '#' are skipped; a slot without a
// command runs boardtest here, as a run without --via does.
#ifndef BOARDRUN_FIXTURE_H
#define BOARDRUN_FIXTURE_H

#include "text.h"

namespace boardrun {

// A fixture holds up to eight boards: one operator's reach.
constexpr size_t max_slots = 8;
// A slot's name goes into file names, the records and the page.
constexpr size_t max_slot_name = 32;

struct FixtureSlot {
    Str name;
    List<Str> via;  // the prefix, split into words; empty: boardtest here
    Str via_text;   // as written
};

// The fixture's text, `shown` naming it in errors.
bool parse_fixture(const Str& text, const Str& shown, List<FixtureSlot>& slots, Str& error);
// The fixture in file `path`.
bool read_fixture(const Str& path, List<FixtureSlot>& slots, Str& error);
// Letters, digits, '.', '_' and '-', not starting with '.', 1 to
// max_slot_name long.
bool usable_slot_name(const Str& name);

} // namespace boardrun

#endif
