// The baseline for the start-up benchmark: a bare QMainWindow of the same minimum size, shown and
// painted once, with nothing else.

#include "bench/app/first_paint.h"

int main(int argc, char** argv) {
    return zandrel_bench::run_bare_window(argc, argv, false);
}
