// Entry point: "stop" signals a running agent; anything else starts one.
#include <cstring>

#include "core/agent.h"
#include "core/drill.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "stop") == 0) return Agent_StopPath();
  if (argc >= 2 && std::strcmp(argv[1], "drill") == 0) return Drill_Main(argc, argv);
  return Agent_Start();
}
