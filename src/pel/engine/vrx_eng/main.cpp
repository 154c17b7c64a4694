// vrx_eng: one engine process per session; everything is in pelintr.
#include "pel/engine/pelintr/pelintr.h"

int main(int argc, char** argv) { return pelintr_main(argc, argv); }
