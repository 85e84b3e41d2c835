// The simulated board: runs the unmodified boardtest executable on a
// testbed that stands in for the board's sysfs attributes, device nodes,
// shell programs and working directory.  What drives a board (the
// boardsim command, the checks, the benches) includes this header; a
// device model or a file of the library includes only what it uses:
//
//   scenario.h      a board's description, read from sim/scenarios/
//   model.h         device models: the registry and their helpers
//   kernel_side.h   what a model is on the real-kernel board
//   board.h         the board built from a scenario, and runs on it
//   program.h       the program a board runs, and its kind
#ifndef BOARDSIM_H
#define BOARDSIM_H

#include "board.h"
#include "model.h"
#include "program.h"
#include "scenario.h"

#endif
