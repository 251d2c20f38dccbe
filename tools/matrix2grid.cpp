#include "screening/screening.h"
int main() { return 0; }
