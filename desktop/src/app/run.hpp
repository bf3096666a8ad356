#pragma once
// The program's run routine: builds the application context on its own large-stack thread,
// configures the shell with the setup hook and the command dispatcher, and serves.

namespace kv::app {

// Returns the process exit code:
//   0  success (`invoke`: the command returned a result)
//   1  `invoke`: the command replied with an error value
//   2  usage error
//   3  start-up failed (the error's display text is on standard error)
//   4  the program stopped: the context thread could not be created or failed, or the
//      shell failed ("error while running Kelvanore: ...")
int run(int argc, char** argv);

}  // namespace kv::app
