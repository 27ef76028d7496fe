#include "console.h"

int main(int argc, char **argv) {
    return chargerMain(argc, argv);
}
