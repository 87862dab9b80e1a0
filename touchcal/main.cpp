/*
 * Passes the command line to touchcal_main, whose result becomes the exit status.
 */
#include "touchcal.h"

int main(int argc, char** argv) {
  return touchcal_main(argc, argv);
}
