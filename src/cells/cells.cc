/*
 * Creates empty cell maps under shared ownership.
 */
#include "cells/cells.h"

namespace vantle::cells {

// No chunk is allocated until a cell is stored.
std::shared_ptr<CellsMap> newCellsMap() { return std::make_shared<CellsMap>(); }

}  // namespace vantle::cells
