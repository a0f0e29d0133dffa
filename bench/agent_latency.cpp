// The agent's first-token latency, end to end: the real daemon, a fake
// Anthropic service on loopback and a WebSocket client. The measuring is done
// by agent_latency.py beside this file, which has the fake service and the
// client; this target only starts it with the daemon binary that was built.

#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  const std::string script = std::string(MOXEL_SOURCE_DIR) + "/bench/agent_latency.py";
  const char* python = "/usr/bin/python3";
  char* const argv[] = {const_cast<char*>(python), const_cast<char*>(script.c_str()),
                        const_cast<char*>(MOXEL_BINARY), nullptr};
  ::execv(python, argv);
  std::perror("agent token_latency: cannot start /usr/bin/python3");
  return 1;
}
