// rotokam-sim's command line, stdin commands and port folder rules.
#include "Options.h"
#include "PortLink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rotosim {
namespace {

// Checks how the simulator is steered: argument lists become Options, stdin lines become a
// Command, and the port folder gets its symbolic links. Parsing hands back a result with either a
// value or an error text, so the tests assert the value is there before they read it. A fault
// command takes two steps, since parsing only describes the change and applyFault then carries it
// out on a Faults value. The link tests work on the real file system, inside a temporary folder
// that the fixture makes and removes around each test.
OptionsResult parse(std::vector<std::string> args) { return parseOptions(args); }

TEST(SimOptions, TakesEveryOptionInBothForms) {
    // The two forms, "--name value" and "--name=value", are mixed across the options.
    // --stray-every takes two arguments, so 0xAA must not be left over as a stray word, and the
    // "-" after --trace is a value although it begins like an option.
    const OptionsResult r = parse({"--port", "COM4", "--ports-dir=/tmp/p", "--motor", "dc", "--serial", "0x1234",
                                   "--no-reply", "--late", "250", "--split-identify=100", "--wrong-reply", "0x55",
                                   "--stray-every", "1000", "0xAA", "--flood", "--hangup-after", "0",
                                   "--reconnect-after=500", "--time-scale", "0.25", "--trace", "-", "--no-pacing"});
    ASSERT_TRUE(r.options) << r.error;
    const Options& o = *r.options;
    EXPECT_EQ(o.port, "COM4");
    EXPECT_EQ(o.portsDir, "/tmp/p");
    EXPECT_EQ(o.identity.kindByte, code::MotorDC);
    EXPECT_EQ(o.identity.serial, 0x1234);
    EXPECT_TRUE(o.faults.noReply);
    EXPECT_EQ(o.faults.lateMs, 250u);
    EXPECT_EQ(o.faults.splitIdentifyMs, 100u);
    EXPECT_EQ(o.faults.wrongReply, std::optional<std::uint8_t>(0x55));
    EXPECT_EQ(o.faults.strayEveryMs, 1000u);
    EXPECT_EQ(o.faults.strayByte, 0xAA);
    EXPECT_TRUE(o.faults.flood);
    // Zero is a real delay here, not "unset". The field is optional so that 0 differs from an
    // option that was not given, which the defaults test expects to be empty.
    EXPECT_EQ(o.hangupAfterMs, std::optional<std::uint32_t>(0));
    EXPECT_EQ(o.reconnectAfterMs, std::optional<std::uint32_t>(500));
    EXPECT_DOUBLE_EQ(o.timeScale, 0.25);
    EXPECT_EQ(o.traceFile, "-");
    EXPECT_EQ(o.pace, Pace::Instant);
    EXPECT_FALSE(o.help);
}

TEST(SimOptions, DefaultsAndMotorKinds) {
    const OptionsResult none = parse({});
    ASSERT_TRUE(none.options);
    EXPECT_EQ(none.options->port, "COM1");
    EXPECT_EQ(none.options->identity.kindByte, code::MotorStepper);
    EXPECT_EQ(none.options->timeScale, 1.0);
    EXPECT_FALSE(none.options->hangupAfterMs);
    EXPECT_EQ(none.options->pace, Pace::Line);

    struct Case { std::vector<std::string> args; std::uint8_t kind; };
    // --kind-byte takes any byte in hex or decimal: 193 is 12 * 16 + 1, or 0xC1, the same byte as
    // the DC motor's.
    const Case cases[] = {{{"--motor", "stepper"}, 0xC2}, {{"--motor", "unknown"}, 0x00},
                          {{"--kind-byte", "0x55"}, 0x55}, {{"--kind-byte", "193"}, 0xC1}};
    for (const Case& k : cases) {
        const OptionsResult r = parse(k.args);
        ASSERT_TRUE(r.options) << r.error;
        EXPECT_EQ(r.options->identity.kindByte, k.kind) << k.args[1];
    }
}

TEST(SimOptions, RejectsBadCommandLinesNamingTheCulprit) {
    // The error must contain `mention` somewhere, so the wording of a message may change as long
    // as it still names the culprit. That is mostly the bad value, but the option itself where a
    // value is missing or not wanted.
    struct Case { std::vector<std::string> args; std::string mention; };
    // Several cases sit just past a limit: 65536 is one more than 16 bits hold, and 0x100 one more
    // than a byte. COM1/x begins like a valid name, so a check of the prefix alone would let it
    // through.
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"COM1"}, "COM1"},
        {{"-x"}, "unknown option '-x'"},
        {{"--port"}, "--port"},
        {{"--port", "COM0"}, "COM0"},
        {{"--port", "LPT1"}, "LPT1"},
        {{"--port", "COM1/x"}, "COM1/x"},
        {{"--motor", "servo"}, "servo"},
        {{"--serial", "65536"}, "65536"},
        {{"--kind-byte", "0x100"}, "0x100"},
        {{"--wrong-reply", "-1"}, "-1"},
        {{"--late", "soon"}, "soon"},
        {{"--stray-every", "100"}, "--stray-every"},
        {{"--stray-every", "100", "300"}, "300"},
        {{"--no-reply=yes"}, "--no-reply"},
        {{"--no-pacing=1"}, "--no-pacing"},
        {{"--time-scale", "-1"}, "-1"},
        {{"--time-scale", "fast"}, "fast"},
        {{"--trace"}, "--trace"},
    };
    for (const Case& k : cases) {
        const OptionsResult r = parse(k.args);
        EXPECT_FALSE(r.options) << k.args[0];
        EXPECT_NE(r.error.find(k.mention), std::string::npos) << "error '" << r.error << "' for " << k.args[0];
    }
}

TEST(SimOptions, NumbersAreDecimalOrHexWithinRange) {
    // `max` is inclusive, so with 255 the text "255" passes and "256" does not; nullopt stands for
    // refused text.
    struct Case { const char* text; std::uint32_t max; std::optional<std::uint32_t> value; };
    // The whole text has to be a number. Signs, a leading blank, a bare "0x" and trailing letters
    // are refused, though strtoul would take some of them. 99999999999 guards against wrapping:
    // cut to 32 bits it would be 1215752191, which is below the maximum and would pass.
    const Case cases[] = {
        {"0", 255, 0}, {"255", 255, 255}, {"0x55", 255, 0x55}, {"0XfF", 255, 255}, {"256", 255, std::nullopt},
        {"0x100", 255, std::nullopt}, {"-1", 255, std::nullopt}, {"+1", 255, std::nullopt}, {"", 255, std::nullopt},
        {"0x", 255, std::nullopt}, {"12a", 255, std::nullopt}, {" 1", 255, std::nullopt},
        {"65535", 65535, 65535}, {"99999999999", 0xFFFFFFFF, std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(parseNumber(k.text, k.max), k.value) << "'" << k.text << "'";
}

TEST(SimCommands, ParsesEveryCommand) {
    using K = Command::Kind;
    struct Case { const char* line; K kind; Bytes bytes; };
    // Runs of blanks separate words and count for nothing at the ends. Numbers without 0x are
    // decimal, so 12 is the byte 0x0C. Blank lines and # lines are no mistakes: they give a
    // command of kind None, not an error.
    const Case cases[] = {
        {"manual right", K::Send, {0xE0}},
        {"manual left", K::Send, {0xE1}},
        {"  stray   0x55 ", K::Send, {0x55}},
        {"send 0xE6 0xE4 12", K::Send, {0xE6, 0xE4, 12}},
        {"fault off", K::ClearFaults, {}},
        {"hangup", K::Hangup, {}},
        {"note-read", K::NoteRead, {}},
        {"reconnect", K::Reconnect, {}},
        {"quit", K::Quit, {}},
        {"help", K::Help, {}},
        {"", K::None, {}},
        {"   ", K::None, {}},
        {"# manual right", K::None, {}},
    };
    for (const Case& k : cases) {
        const CommandResult r = parseCommand(k.line);
        ASSERT_TRUE(r.command) << k.line << ": " << r.error;
        EXPECT_EQ(r.command->kind, k.kind) << k.line;
        EXPECT_EQ(r.command->bytes, k.bytes) << k.line;
    }

    const CommandResult motor = parseCommand("motor dc");
    ASSERT_TRUE(motor.command);
    EXPECT_EQ(motor.command->kind, K::Identity);
    EXPECT_EQ(motor.command->kindByte, std::optional<std::uint8_t>(0xC1));
    // The half that was not named stays empty, so whoever carries out the command can change the
    // motor and keep the serial number, or the reverse.
    EXPECT_FALSE(motor.command->serial);
    const CommandResult serial = parseCommand("serial 4660");
    ASSERT_TRUE(serial.command);
    EXPECT_EQ(serial.command->serial, std::optional<std::uint16_t>(4660));
    EXPECT_FALSE(serial.command->kindByte);
}

TEST(SimCommands, FaultCommandsSwitchControllerFaultsOnAndOff) {
    // `active` tells whether the fault holds exactly the values that `on` asked for; 0x10, for
    // instance, must arrive as 16 ms.
    struct Case { const char* on; const char* off; bool (*active)(const Faults&); };
    const Case cases[] = {
        {"fault no-reply", "fault no-reply off", [](const Faults& f) { return f.noReply; }},
        {"fault no-reply on", "fault no-reply off", [](const Faults& f) { return f.noReply; }},
        {"fault late 500", "fault late off", [](const Faults& f) { return f.lateMs == 500; }},
        {"fault split-identify 0x10", "fault split-identify off", [](const Faults& f) { return f.splitIdentifyMs == 16; }},
        {"fault wrong-reply 0x55", "fault wrong-reply off", [](const Faults& f) { return f.wrongReply == 0x55; }},
        {"fault stray-every 1000 0xAA", "fault stray-every off",
         [](const Faults& f) { return f.strayEveryMs == 1000 && f.strayByte == 0xAA; }},
        {"fault flood", "fault flood off", [](const Faults& f) { return f.flood; }},
    };
    for (const Case& k : cases) {
        Faults f;
        const CommandResult on = parseCommand(k.on);
        ASSERT_TRUE(on.command) << k.on << ": " << on.error;
        ASSERT_EQ(on.command->kind, Command::Kind::Fault);
        applyFault(on.command->fault, f);
        EXPECT_TRUE(k.active(f)) << k.on;
        const CommandResult off = parseCommand(k.off);
        ASSERT_TRUE(off.command) << k.off << ": " << off.error;
        applyFault(off.command->fault, f);
        EXPECT_FALSE(k.active(f)) << k.off;
        // The check above would also pass if "off" merely changed the value, say from 500 ms to
        // 400. This one wants every switch and period back at rest. strayByte is left out because
        // a period of 0 already stops the stray bytes.
        EXPECT_FALSE(f.noReply || f.lateMs || f.splitIdentifyMs || f.wrongReply || f.strayEveryMs || f.flood)
            << k.off << " left a fault on";
    }

    // The line's faults are for the shell, with their duration.
    const CommandResult hang = parseCommand("fault hangup-after 250");
    ASSERT_TRUE(hang.command);
    EXPECT_EQ(hang.command->fault.id, FaultId::HangupAfter);
    EXPECT_EQ(hang.command->fault.ms, 250u);
    const CommandResult back = parseCommand("fault reconnect-after off");
    ASSERT_TRUE(back.command);
    EXPECT_EQ(back.command->fault.id, FaultId::ReconnectAfter);
    // "off" is a valid command with `on` cleared, so a reader of the fault has to look at `on`
    // before using the duration.
    EXPECT_FALSE(back.command->fault.on);
}

TEST(SimCommands, RejectsMistakesWithAMessage) {
    // Covers too few words, too many words, numbers out of range and unknown names. Surplus words
    // are refused even after a command that takes none, as in "quit now".
    for (const char* line : {"manual", "manual up", "manual right now", "stray", "stray 1 2", "send", "send 0x100",
                             "fault", "fault bogus 1", "fault late", "fault late 1 2", "fault stray-every 100",
                             "fault no-reply 5", "motor servo", "serial -1", "kind-byte", "quit now", "dance"}) {
        const CommandResult r = parseCommand(line);
        EXPECT_FALSE(r.command) << line;
        EXPECT_FALSE(r.error.empty()) << line;
    }
}

TEST(SimPortFolder, FollowsXdgConfigHomeThenHome) {
    // An absolute XDG_CONFIG_HOME wins and gets no .config added. An empty or relative one counts
    // as unset and falls back to HOME; with neither there is no folder to name, so the call
    // throws.
    EXPECT_EQ(defaultPortsDir("/x/cfg", "/home/u"), "/x/cfg/rotokam/ports");
    EXPECT_EQ(defaultPortsDir(nullptr, "/home/u"), "/home/u/.config/rotokam/ports");
    EXPECT_EQ(defaultPortsDir("", "/home/u"), "/home/u/.config/rotokam/ports");
    EXPECT_EQ(defaultPortsDir("relative/cfg", "/home/u"), "/home/u/.config/rotokam/ports");
    EXPECT_THROW(defaultPortsDir(nullptr, nullptr), std::runtime_error);
}

class SimPortLink : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/rotokam-sim-link-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ignored;
        // remove_all deletes symbolic links without following them, so links to /dev/null or
        // /dev/pts leave their targets alone. The error_code form keeps a failed cleanup from
        // throwing.
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string readLink(const std::string& path) {
        char buf[4096];
        // readlink gives the stored text whether or not the target exists, and adds no terminating
        // zero, so the string is built from the returned length. Failure, as on a regular file,
        // gives an empty string.
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
    }
    std::string dir_;
};

TEST_F(SimPortLink, CreatesFoldersAndTheLinkAndRemovesOnlyItsOwn) {
    const std::string folder = dir_ + "/a/b/ports";
    makeFolders(folder);
    const std::string link = folder + "/COM1";
    createLink(link, "/dev/pts/77");
    EXPECT_EQ(readLink(link), "/dev/pts/77");
    // Ownership is judged by the target: a link that now names another pty belongs to someone else
    // and must survive the call.
    EXPECT_FALSE(removeLinkIfOurs(link, "/dev/pts/78"));
    EXPECT_EQ(readLink(link), "/dev/pts/77");
    EXPECT_TRUE(removeLinkIfOurs(link, "/dev/pts/77"));
    struct stat st {};
    // lstat looks at the link itself. stat would also fail on a link that is still there but whose
    // target is missing, and so prove nothing.
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
}

TEST_F(SimPortLink, ReplacesOnlyAStalePtsLink) {
    const std::string link = dir_ + "/COM1";
    struct Case { const char* what; std::string target; bool regularFile; bool replaced; };
    // A link may be replaced only if its target is an absolute path under /dev/pts and does not
    // exist. Each later case breaks at least one of these conditions. ptmx stands for a live entry
    // because it is there without opening a pty, while 987654 is a number not expected to be in
    // use.
    const Case cases[] = {
        {"stale pts link", "/dev/pts/987654", false, true},
        {"live pts entry", "/dev/pts/ptmx", false, false},
        {"link to a missing file elsewhere", dir_ + "/nothing", false, false},
        {"link to a device", "/dev/null", false, false},
        {"relative link", "pts/987654", false, false},
        {"regular file", "", true, false},
    };
    for (const Case& k : cases) {
        ::unlink(link.c_str());
        if (k.regularFile) std::ofstream(link) << "mine";
        else ASSERT_EQ(::symlink(k.target.c_str(), link.c_str()), 0);

        if (k.replaced) {
            // This has to come before createLink, which replaces the very link being judged.
            EXPECT_TRUE(isStalePtsLink(link)) << k.what;
            EXPECT_NO_THROW(createLink(link, "/dev/pts/5")) << k.what;
            EXPECT_EQ(readLink(link), "/dev/pts/5") << k.what;
        } else {
            EXPECT_FALSE(isStalePtsLink(link)) << k.what;
            // The throw alone is not enough: the checks after it make sure the refused entry was
            // left as it was.
            EXPECT_THROW(createLink(link, "/dev/pts/5"), LinkTaken) << k.what;
            if (k.regularFile) {
                std::ifstream in(link);
                std::string content;
                in >> content;
                EXPECT_EQ(content, "mine");
            } else {
                EXPECT_EQ(readLink(link), k.target) << k.what;
            }
        }
    }

    // A stale link that happens to name the pty just opened (the kernel
    // reuses pty numbers) is ours now.
    ::unlink(link.c_str());
    // The same link made createLink throw in the table above, where /dev/pts/5 was wanted. Here
    // the wanted target equals the stored one, and that alone makes it acceptable although the
    // entry is live.
    ASSERT_EQ(::symlink("/dev/pts/ptmx", link.c_str()), 0);
    EXPECT_NO_THROW(createLink(link, "/dev/pts/ptmx"));
    EXPECT_EQ(readLink(link), "/dev/pts/ptmx");
}

}  // namespace
}  // namespace rotosim
