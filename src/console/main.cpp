/*
 * Hands the arguments to consoleMain and returns its result as the exit status.
 */
#include "console.h"

int main(int argc, char **argv) {
    return consoleMain(argc, argv);
}
