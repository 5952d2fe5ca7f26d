// A second, informative baseline for the start-up benchmark: the bare QMainWindow of the same minimum size
// with one line of text as its central widget. The bare window paints no text, so Qt sets up the font
// system (fontconfig's configuration, the first font and its shaper) only after its first paint, at exit;
// any window that shows a word pays that before painting. This program shows how much of the gap that is.

#include "bench/app/first_paint.h"

int main(int argc, char** argv) {
    return zandrel_bench::run_bare_window(argc, argv, true);
}
