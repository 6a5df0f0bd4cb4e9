/*
 * Hands the arguments, without the program name, to runAgentMain.
 */
#include <string>
#include <vector>

#include "agent/agent.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return velorand::runAgentMain(args);
}
