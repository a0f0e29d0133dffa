#pragma once
// The lasting result of one script run, as journalled in a `script_exec`
// entry. The records belong to the journal; `ScriptStatus` is also the
// status of a script's exit message (which only ever says ok, error or
// aborted; the script run decides timed_out and a cancel's aborted).

#include "fs/entry_records.h"

namespace moxel::scripts {

using fs::ScriptEnvelopeRecord;
using fs::ScriptStatus;

}  // namespace moxel::scripts
