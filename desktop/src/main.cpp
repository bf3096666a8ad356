/*
 * Hands the command line to kv::app::run and exits with its result.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return kv::app::run(argc, argv); }
