// rotokam-sim's shell: one thread, one ppoll() loop. It owns the pty, the COM
// link, stdin commands, signals and the trace, and passes bytes and time to
// the Controller, which decides what goes on the line and when.
#pragma once

#include "Controller.h"
#include "Options.h"
#include "Pty.h"
#include "Trace.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>

namespace rotosim {

class Simulator {
public:
    explicit Simulator(Options options);
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    ~Simulator();

    // Runs until quit or a signal; returns the exit status.
    int run();

private:
    Micros now() const;
    bool connect(Micros now);   // fresh pty, linked; false when the link is taken
    void hangup(Micros now);
    void unwatchPty();
    void pumpOutput(Micros now);
    void writePending(Micros now);
    void readHost(Micros now);
    void readStdin(Micros now);
    void readPtyEvents(Micros now);
    void noteIfAllRead(Micros now);
    void runCommandLine(const std::string& line);
    void execute(Micros now, const Command& command);
    void say(const std::string& line);  // one line on stdout, flushed
    void note(Micros now, const std::string& text) { trace_.note(now, text); }

    Options options_;
    std::chrono::steady_clock::time_point start_;
    Controller controller_;
    Trace trace_;
    Pty pty_;
    std::string linkPath_;
    std::string linkedTarget_;   // what our link points at, while it exists
    int signalRead_ = -1;
    int inotify_ = -1;
    int watch_ = -1;
    // Descriptors the hosts hold on the port: a second program may open and
    // close it while the first keeps it open. -1: not watched, assumed open.
    int hostOpens_ = -1;
    bool stdinOpen_ = false;
    bool stdinIsTerminal_ = false;
    std::string stdinBuffer_;
    std::deque<Bytes> pending_;  // messages waiting for room in the pty
    std::size_t pendingOffset_ = 0;
    std::size_t pendingBytes_ = 0;
    std::optional<Micros> hangupAt_;
    std::optional<Micros> reconnectAt_;
    std::optional<std::uint32_t> reconnectAfterMs_;
    // A 'note-read' waits for the host to read what was put on the line.
    // The kernel hands written bytes to the host's side a moment after the
    // write, so "nothing left to read" counts only once the host has read
    // since the last write.
    bool noteRead_ = false;
    bool readSinceWrite_ = true;
    bool quit_ = false;
};

}  // namespace rotosim
