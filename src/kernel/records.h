#pragma once
// The lasting result of one cell run, as journalled in a `cell_exec` entry.
// The records belong to the journal; the kernel names them here because
// `CellStatus` is also the status of its `done` envelope.

#include "fs/entry_records.h"

namespace moxel::kernel {

using fs::CellEnvelope;
using fs::CellStatus;
using fs::Display;
using fs::ResultValue;

}  // namespace moxel::kernel
