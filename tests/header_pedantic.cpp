// The same check as header_pedantic.c, compiled as C++.
#include "header_pedantic.c"
