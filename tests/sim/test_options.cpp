// The chargesim command line.
#include "options.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Feeds word lists to simParseArgs as a program's argv would arrive, and checks both what an
// accepted command line sets and that a bad one is refused. The two tables of cases go through
// this helper, which returns the parser's result untouched: 0 for accepted, -1 for refused with a
// message in error. Each case starts from a fresh SimCli_t, so no setting leaks from one row into
// the next.
int parse(std::vector<std::string> words, SimCli_t *cli, std::string *error) {
    // The program name goes in before any pointer is taken, since inserting moves the strings and
    // would leave earlier pointers dangling. The words are a copy, so the parser gets writable
    // characters.
    words.insert(words.begin(), "chargesim");
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    // Ends the array as main's argv ends. The count passed below comes from words and leaves this
    // entry out: for --help argc is 2 while argv holds 3 pointers.
    argv.push_back(nullptr);
    return simParseArgs(static_cast<int>(words.size()), argv.data(), cli, error);
}

// One accepted command line, without the program name, and the expectations to run on its result.
struct ArgCase {
    std::vector<std::string> args;
    std::function<void(const SimCli_t &)> check;
};

TEST(CommandLine, AcceptedForms) {
    // Rows with no words pin the defaults.
    const ArgCase cases[] = {
        {{},
         [](const SimCli_t &c) {
             EXPECT_TRUE(c.charger.tcp);
             EXPECT_EQ(c.charger.host, "127.0.0.1");
             EXPECT_EQ(c.charger.port, 3002);
             EXPECT_FALSE(c.battery.tcp);
             EXPECT_EQ(c.battery.path, "./ser10");
             EXPECT_EQ(c.sim.addresses, (std::vector<int>{1, 2, 3}));
             EXPECT_EQ(c.sim.time_scale, 1.0);
             EXPECT_FALSE(c.help);
         }},
        {{"--charger", "tcp:0", "--battery", "tcp:localhost:4001"},
         [](const SimCli_t &c) {
             EXPECT_EQ(c.charger.port, 0);
             EXPECT_TRUE(c.battery.tcp);
             EXPECT_EQ(c.battery.host, "127.0.0.1");
             EXPECT_EQ(c.battery.port, 4001);
         }},
        {{"--charger=pty:/tmp/xfr"},
         [](const SimCli_t &c) {
             EXPECT_FALSE(c.charger.tcp);
             EXPECT_EQ(c.charger.path, "/tmp/xfr");
         }},
        {{"--packs", "0A,ff,01"},
         [](const SimCli_t &c) {
             // Addresses are read as hexadecimal and keep the order given: 0A is 10, ff is 255,
             // and 01 stays last.
             EXPECT_EQ(c.sim.addresses, (std::vector<int>{10, 255, 1}));
         }},
        {{"--time-scale", "60", "--reply-delay", "0", "--watchdog", "5", "--hotel-load", "2.5"},
         [](const SimCli_t &c) {
             EXPECT_EQ(c.sim.time_scale, 60);
             EXPECT_EQ(c.sim.reply_delay_ms, 0);
             EXPECT_EQ(c.sim.watchdog_s, 5);
             EXPECT_EQ(c.sim.hotel_load_a, 2.5);
         }},
        {{"--soc", "0.9", "--capacity", "20", "--seed", "42", "--charger-off"},
         [](const SimCli_t &c) {
             // Compared exactly, so the text must convert to the same double as the literal; a
             // detour through float would fail here.
             EXPECT_EQ(c.sim.initial_soc, 0.9);
             EXPECT_EQ(c.sim.capacity_ah, 20);
             EXPECT_EQ(c.sim.seed, 42u);
             EXPECT_FALSE(c.sim.charger_on);
         }},
        {{"--fault", "pack 01 silent", "--fault", "charger silent 2", "--trace", "t.csv",
          "--frames", "f.log", "--control", "ctl"},
         [](const SimCli_t &c) {
             // A repeated --fault adds to the list in order, and each command stays one string
             // with its spaces.
             EXPECT_EQ(c.faults, (std::vector<std::string>{"pack 01 silent", "charger silent 2"}));
             EXPECT_EQ(c.trace_path, "t.csv");
             EXPECT_EQ(c.frames_path, "f.log");
             EXPECT_EQ(c.control_path, "ctl");
         }},
        {{"--help"}, [](const SimCli_t &c) { EXPECT_TRUE(c.help); }},
        {{}, [](const SimCli_t &c) { EXPECT_EQ(c.sim.supply_model, SIM_DIALECT_XFR); }},
        {{"--supply-model", "scpi"},
         [](const SimCli_t &c) { EXPECT_EQ(c.sim.supply_model, SIM_DIALECT_SCPI); }},
        {{"--supply-model", "ack", "--supply-address", "12"},
         [](const SimCli_t &c) {
             EXPECT_EQ(c.sim.supply_model, SIM_DIALECT_ACK);
             // Decimal, unlike the pack addresses: read as hexadecimal, 12 would be 18.
             EXPECT_EQ(c.sim.supply_address, 12);
         }},
        {{"--messages", "m.log", "--pty-cooked", "--battery", "pty:/tmp/b", "--charger",
          "pty:/tmp/c"},
         [](const SimCli_t &c) {
             EXPECT_EQ(c.messages_path, "m.log");
             EXPECT_FALSE(c.battery.pty_raw);  // whichever came first, the option or the link
             EXPECT_FALSE(c.charger.pty_raw);
         }},
        {{"--battery", "pty:/tmp/b"},
         [](const SimCli_t &c) {
             EXPECT_TRUE(c.battery.pty_raw);
             EXPECT_TRUE(c.messages_path.empty());
         }},
    };
    for (const ArgCase &c : cases) {
        SimCli_t cli;
        std::string error;
        std::string joined;
        for (const std::string &a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        // A refusal ends the whole test here, so check never looks at a half-filled result.
        ASSERT_EQ(parse(c.args, &cli, &error), 0) << error;
        c.check(cli);
    }
}

TEST(CommandLine, RefusedForms) {
    // Several rows sit just outside a limit: port 70000 is above 65535, pack 100 would be 256 in
    // hexadecimal, and a time scale of 0 is refused although a reply delay of 0 is accepted.
    const std::vector<std::string> cases[] = {
        {"--bogus"},
        {"--charger"},  // value missing
        {"--charger", "udp:3002"},
        {"--charger", "tcp:"},
        {"--charger", "tcp:70000"},
        {"--battery", "pty:"},
        {"--packs", "00"},
        {"--packs", "100"},
        {"--packs", "01,01"},
        {"--packs", ""},
        {"--packs", "01,,02"},
        {"--time-scale", "0"},
        {"--time-scale", "fast"},
        {"--reply-delay", "-1"},
        {"--soc", "1.5"},
        {"--seed", "1.5"},
        {"--pty-cooked", "yes"},
        {"--supply-model", "XFR"},
        {"--supply-model", ""},
        {"--supply-address", "256"},
        {"--supply-address", "-1"},
        {"--messages"},
        {"stray"},
    };
    for (const auto &args : cases) {
        SimCli_t cli;
        std::string error;
        // A failure here lets the remaining rows run. Every row needs at least one word, because
        // args[0] labels the failure.
        EXPECT_EQ(parse(args, &cli, &error), -1) << args[0];
        EXPECT_FALSE(error.empty()) << args[0];
    }
}

}  // namespace
