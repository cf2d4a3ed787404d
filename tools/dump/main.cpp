// xdiag-dump: shows what an xdiag trace log holds. All behaviour lives in the dump library (dump_cli.cpp).
#include <iostream>

#include "dump_cli.h"

int main(int argc, char** argv)
{
    return xdiag_dump::runDump(argc, argv, std::cout, std::cerr);
}
