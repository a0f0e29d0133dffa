#include "startup.h"

namespace moxel {

Result<void> run_daemon_startup(const DaemonArgs&) { return fail("not yet"); }
Result<void> run_tui_startup(const TuiCliArgs&) { return fail("not yet"); }
Result<void> run_login_startup(const LoginArgs&) { return fail("not yet"); }

}  // namespace moxel
