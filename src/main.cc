#include <signal.h>

#include "driver.h"
#include "interrupt.h"
#include "terminal.h"

int main(int argc, char** argv) {
  // A reader that goes away (ruvd ... | head) must not end the run: writes to
  // standard output are allowed to fail. Children get SIGPIPE back by default.
  signal(SIGPIPE, SIG_IGN);
  interrupt_install();
  terminal_init();
  return ruvd_main(argc, argv);
}
