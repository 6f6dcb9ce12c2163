/*
 * Hands the command line to MainEntry, which does not return.
 */
#include "entry/entry.h"

int main(int argc, char** argv) { vantle::MainEntry(argc, argv); }
