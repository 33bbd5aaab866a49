/*
 * Hands the process arguments to yav::runMain and returns its status.
 */
#include "cli/app.h"

int main(int argc, char** argv) { return yav::runMain(argc, argv); }
