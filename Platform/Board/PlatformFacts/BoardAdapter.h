// The platform-facts description of a board read from its JSON: sockets,
// their root bridges as IIO stacks, the memory topology and the chipset's
// configuration window.
#pragma once
#include "BoardDescription.h"

#include "Board.h"

namespace PlatformFacts {

// Throws std::invalid_argument for what the records cannot describe: mixed
// DDR3 and DDR4, DIMM slots not filled from slot 0 up, or anything
// ValidateBoard refuses.
BoardDescription DescribeBoard(const Machine::Board &Board);

}  // namespace PlatformFacts
