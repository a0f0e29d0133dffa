/*
 * Program entry: hands the arguments to run_main and returns its exit status.
 */
#include <cstdio>

#include "cli.h"

int main(int argc, char** argv) { return moxel::run_main(argc, argv); }
