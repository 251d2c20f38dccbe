/*
 * Hands the whole evaluation to the runner, whose result becomes the exit status.
 */
#include "driver/driver.h"
#include "runner/runner.h"

int main() { return runner::run_program([] { driver::run(); }); }
