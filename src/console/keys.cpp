// The keys: the key poll, the top menu and the dispatch of a key to the menu the operator is in.
// Below both the loop and the start-up, which call it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "clock.h"
#include "console.h"
#include "error.h"
#include "station.h"

namespace {

// The key poll waits this long for a key.
constexpr int KEY_POLL_MS = 100;

// The top menu's own keys; true when it took the key.
bool topMenuKey(Console_t *con, char key, bool *quit) {
    switch (key) {
        case '1':
            con->menu = MENU_BATT;
            printBattMenu();
            break;
        case '2':
            con->menu = MENU_CHARGER;
            printChargerMenu();
            break;
        case '3':
            con->menu = MENU_AUTO;
            printAutomatedChargingMenu();
            break;
        case 'Q':
        case 'q':
            *quit = true;
            break;
        default:
            return false;
    }
    return true;
}

// The menus below the top: how each is printed and who takes its keys.
struct Menu_t {
    void (*print)();
    bool (*key)(Station_t *station, char key);
};

constexpr Menu_t kMenus[] = {
    {printTopMenu, nullptr},
    {printBattMenu, battMenuKey},
    {printChargerMenu, supplyMenuKey},
    {printAutomatedChargingMenu, autoMenuKey},
};
static_assert(std::size(kMenus) == MENU_NUM);

}  // namespace

char getKeyBoard() {
    char buf[2] = {0, 0};
    std::fflush(stdout);  // prompts and menus reach the terminal before the wait
    // Lines that reached the input stream's buffer with an entry are keys already typed.
    if (stdinBuffered()) {
        const int c = std::getc(stdin);
        TRACE(TRACE_IO, "getKeyBoard read got '%c'\n", static_cast<char>(c));
        return c == EOF ? 0 : static_cast<char>(c);
    }
    int r = clockWaitReadable(0, KEY_POLL_MS);
    if (r < 0) {
        REPORT("err: getKeyBoard select failed %d: %s\n", r, std::strerror(errno));
        return 0;
    }
    if (r == 0) {
        return 0;
    }
    ssize_t n = read(0, buf, 1);
    if (n < 0) {
        REPORT("err: getKeyBoard read failed %d: %s\n", static_cast<int>(n), std::strerror(errno));
    }
    TRACE(TRACE_IO, "getKeyBoard read got '%c'\n", buf[0]);
    if (n <= 0) {
        // End of input (or a failing read) stays readable; wait out the poll so the loop
        // does not spin.
        clockSleepMs(KEY_POLL_MS);
    }
    return buf[0];
}

void printTopMenu() {
    std::printf("\nCharger Software\n");
    std::printf("compiled: %s\n\n", __DATE__);
    std::printf("1.  Low-level battery commands\n");
    std::printf("2.  Low-level charger commands\n");
    std::printf("3.  Automated charging\n");
    std::printf("Q.  Quit\n");
    std::printf("?.  This menu\n");
}

void printNotRecognized(char key) {
    std::printf("Command '%c' not recognized...\n", key);
}

void dispatchKey(Console_t *con, char key, bool *quit) {
    if (con->menu < 0 || con->menu >= MENU_NUM) {
        REPORT_ASSERTION();
        return;
    }
    const Menu_t &menu = kMenus[con->menu];
    const bool taken =
        con->menu == MENU_TOP ? topMenuKey(con, key, quit) : menu.key(&con->station, key);
    if (taken) {
        return;
    }
    switch (key) {
        case 'T':
        case 't':
            con->menu = MENU_TOP;
            printTopMenu();
            break;
        case '?':
            menu.print();
            break;
        case '\n':
        case '\r':
            break;
        case 'Q':
        case 'q':
            // Not a command of this menu; the operator looking to quit is told where it is.
            printNotRecognized(key);
            std::printf("Q quits from the top menu: T goes there first\n");
            break;
        default:
            printNotRecognized(key);
            break;
    }
}
