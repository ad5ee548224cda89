// Entry of zuvak, the workstation program.
#include "core/program.h"

int main(int argc, char** argv) { return zuvak::program::Main("ZUVAK", argc, argv); }
