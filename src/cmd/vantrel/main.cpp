/*
 * Hands the process arguments to the root command and returns its status.
 */
#include "cmd/vantrel/root.h"

int main(int argc, char** argv) { return vantrel::cmd::Main(argc, argv); }
