// The web viewer in headless chromium against the real daemon: opening long
// sessions, a flood of cell output, and opening beside the terminal client.
// The measuring is done by viewer.js beside this file (playwright-core from
// the checkout's node_modules); this target only starts it with the daemon
// binary that was built.

#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  const std::string script = std::string(MOXEL_SOURCE_DIR) + "/bench/viewer.js";
  const char* node = "/usr/bin/node";
  char* const argv[] = {const_cast<char*>(node), const_cast<char*>(script.c_str()), const_cast<char*>(MOXEL_BINARY),
                        nullptr};
  ::execv(node, argv);
  std::perror("viewer bench: cannot start /usr/bin/node");
  return 1;
}
