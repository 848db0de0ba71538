// Starting the installed agent from a measurement program. The programs are
// built with HALVEX_AGENT_BIN, the agent binary inside the installation they
// measure; the agent's files lie next to it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

// The path of `name` inside the installation.
inline std::string Bench_InstallPath(const std::string& name) {
  std::string bin = HALVEX_AGENT_BIN;
  return bin.substr(0, bin.rfind('/') + 1) + name;
}

// Starts the agent (it detaches itself, its output appended to
// agent-output.log) and waits up to 5 s for its pid file. Returns the pid,
// 0 when no pid file appeared, or -1 when the start command failed (said on
// stderr).
inline int Bench_StartAgent() {
  std::string pid_file = Bench_InstallPath("agent.pid");
  ::unlink(pid_file.c_str());
  std::string command = std::string(HALVEX_AGENT_BIN) + " >> " + Bench_InstallPath("agent-output.log") + " 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", HALVEX_AGENT_BIN);
    return -1;
  }
  int pid = -1;
  for (int i = 0; i < 100 && pid <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(pid_file);
    in >> pid;
  }
  return pid > 0 ? pid : 0;
}
