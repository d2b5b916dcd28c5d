#include "driver.h"

int main(int argc, char** argv) { return ruvd_main(argc, argv); }
