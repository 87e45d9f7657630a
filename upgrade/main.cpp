/*
 * The entry point hands the arguments to kt::upgrade::run_main and returns its status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return kt::upgrade::run_main(argc, argv); }
