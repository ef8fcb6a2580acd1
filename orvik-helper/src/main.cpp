/*
 * Hands the process arguments to run_main, which ends the process itself.
 */
#include "orvik_helper/dispatch.h"

int main(int argc, char** argv) { return orvik_helper::run_main(argc, argv); }
