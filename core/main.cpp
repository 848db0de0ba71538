// Entry point: "stop" signals a running agent; anything else starts one.
#include <cstring>

#include "core/agent.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "stop") == 0) return Agent_StopPath();
  return Agent_Start();
}
