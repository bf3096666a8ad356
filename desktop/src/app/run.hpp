#pragma once
// The program's run routine: builds the application context on its own large-stack thread,
// configures the shell with the setup hook and the command dispatcher, and serves: the window
// without arguments (or with --automation), the headless shell with --bridge or invoke.

namespace kv::app {

// Returns the process exit code:
//   0  success (`invoke`: the command returned a result)
//   1  `invoke`: the command replied with an error value
//   2  usage error
//   3  start-up failed (the error's display text is on standard error)
//   4  the program stopped: the shell failed
//      ("error while running Kelvanore: ...", also when there is no display for the window)
//   101 the generated application context failed during its creation, or its thread could not
//       be created
int run(int argc, char** argv);

}  // namespace kv::app
