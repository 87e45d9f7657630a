/*
 * Hands the command line to run_node_main and returns its status.
 */
#include "node/dispatch.hpp"

int main(int argc, char** argv) { return kt::upgrade::run_node_main(argc, argv); }
