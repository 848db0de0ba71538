// The agent as a build without explicitly set default passwords has it: the
// same program, started in the background, whose new agent.ini gets
// passwords of its own.
#include "daemon/agent.h"

int main() {
  Agent_SetFirstPasswords(true);
  return Agent_Start();
}
