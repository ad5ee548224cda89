// Entry of zuvak, the workstation program.
#include "commands/entry.h"

int main(int argc, char** argv) { return zuvak::commands::Main(argc, argv); }
