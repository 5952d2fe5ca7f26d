/*
 * Passes the command line to run_application and returns its result as exit code.
 */
#include "app/application.h"

int main(int argc, char** argv) {
    return zandrel::run_application(argc, argv);
}
