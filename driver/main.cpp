#include "driver/driver.h"
#include "records/records.h"

int main() { return rec::run_program([] { driver::run(); }); }
