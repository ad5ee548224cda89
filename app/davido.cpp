// Entry of davido, the companion program that runs on the database hosts.
#include "core/program.h"

int main(int argc, char** argv) { return zuvak::program::Main("DAVIDO", argc, argv); }
