// Entry point: the server runs headless until SIGTERM or SIGINT.
#include "app/serverprogram.h"

int main(int argc, char** argv) { return ProgramMain(argc, argv); }
