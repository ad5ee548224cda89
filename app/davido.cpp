// Entry of davido, the companion program that runs on the database hosts.
#include "commands/davido/davido.h"

int main(int argc, char** argv) { return zuvak::davido::Main(argc, argv); }
