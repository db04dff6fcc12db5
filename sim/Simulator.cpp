/*
 * Runs the simulator as one single-threaded loop around ppoll(), joining the controller model to a
 * pty, a port link, standard input and signals. Host bytes go from the pty into the controller;
 * its messages come back through takeDue when their time arrives, wait in pending_ and are written
 * as the pty accepts them. Connecting and hanging up build and tear down the pty, its inotify
 * watch and the link together. Times are microseconds since construction, and each wait ends at
 * the earliest deadline of controller, hang-up or reconnect.
 */
#include "Simulator.h"

#include "PortLink.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/prctl.h>
#endif

namespace rotosim {

namespace {

// A host that does not read gets no more than this much queued; the rest is
// lost, like bytes on a line whose receiver is not read.
constexpr std::size_t PendingLimit = 64 * 1024;

// Global because a signal handler is given no object to work on. It holds the write end of the
// pipe whose read end run() polls.
int signalWrite = -1;

// Turns a signal into a byte in a pipe, so the real work happens in the main loop. write() may be
// called from a handler, and errno is restored because the interrupted code may be about to read
// it.
extern "C" void onSignal(int sig) {
    const int saved = errno;
    const unsigned char c = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(signalWrite, &c, 1);
    errno = saved;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// start_ is the zero point of now(), so controller times and trace times share one clock. It is a
// steady clock: setting the system time moves no deadline.
Simulator::Simulator(Options options)
    : options_(std::move(options)),
      start_(std::chrono::steady_clock::now()),
      controller_(options_.identity, options_.faults, options_.timeScale, options_.pace),
      reconnectAfterMs_(options_.reconnectAfterMs) {}

Simulator::~Simulator() {
    if (signalRead_ >= 0) ::close(signalRead_);
    if (signalWrite >= 0) ::close(signalWrite);
    signalWrite = -1;
    if (inotify_ >= 0) ::close(inotify_);
}

Micros Simulator::now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_)
        .count();
}

void Simulator::say(const std::string& line) {
    std::fputs(("rotokam-sim: " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Returns 0 after a normal end, 2 when the port name is taken at the start, and 1 when setup or
// ppoll() fails.
int Simulator::run() {
    // Trace first, so that everything after is in it.
    if (options_.traceFile == "-") {
        trace_.attach(stderr);
    } else if (!options_.traceFile.empty()) {
        std::FILE* f = std::fopen(options_.traceFile.c_str(), "w");
        if (!f) {
            std::cerr << "rotokam-sim: " << errnoText("cannot write the trace " + options_.traceFile) << "\n";
            return 1;
        }
        trace_.attach(f);
    }
    controller_.setHooks({
        [this](Micros t, const Frame& f) { trace_.hostFrame(t, f); },
        [this](Micros t, const std::string& text) { trace_.note(t, text); },
    });

    try {
        std::string dir = options_.portsDir;
        if (dir.empty()) dir = defaultPortsDir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
        makeFolders(dir);
        linkPath_ = dir + "/" + options_.port;
    } catch (const std::exception& e) {
        std::cerr << "rotokam-sim: " << e.what() << "\n";
        return 1;
    }

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        std::cerr << "rotokam-sim: " << errnoText("pipe") << "\n";
        return 1;
    }
    signalRead_ = pipeFds[0];
    signalWrite = pipeFds[1];
    // Both ends are non-blocking: the handler must not hang on a full pipe, nor the loop on an
    // empty one.
    for (int fd : pipeFds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of ending the process,
    // which would leave the link behind.
    std::signal(SIGPIPE, SIG_IGN);

#ifdef __linux__
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The line's bytes are 1.146 ms apart: wake up as close to a byte's time
    // as the kernel can, without the default slack of 50 us a wake-up.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif

    // F_GETFD fails on a closed descriptor, so a simulator started without standard input runs on
    // and leaves it out of the poll.
    stdinOpen_ = ::fcntl(STDIN_FILENO, F_GETFD) != -1;
    stdinIsTerminal_ = stdinOpen_ && ::isatty(STDIN_FILENO);

    Micros t = now();
    note(t, options_.pace == Pace::Line ? "rotokam-sim started; line paced: 9600 baud 8-O-1, 1.146 ms a byte"
                                        : "rotokam-sim started; no pacing: messages go whole when due");
    try {
        if (!connect(t)) return 2;
    } catch (const std::exception& e) {
        std::cerr << "rotokam-sim: " << e.what() << "\n";
        return 1;
    }
    if (options_.hangupAfterMs) hangupAt_ = t + controller_.scaledMs(*options_.hangupAfterMs);

    int exitCode = 0;

    while (!quit_) {
        t = now();
        if (hangupAt_ && *hangupAt_ <= t) {
            // Cleared before acting, so that the hang-up happens once and its past time does not
            // keep the wait below at zero.
            hangupAt_.reset();
            note(t, "hangup-after: hanging up");
            if (pty_.isOpen()) hangup(t);
        }
        if (reconnectAt_ && *reconnectAt_ <= t) {
            // Cleared first, so a failed attempt is not repeated by itself; the line stays down
            // until a command brings it back.
            reconnectAt_.reset();
            try {
                connect(t);
            } catch (const std::exception& e) {
                std::cerr << "rotokam-sim: reconnect failed: " << e.what() << "\n";
                note(t, std::string("reconnect failed: ") + e.what());
            }
        }
        // Runs before the deadline is worked out, so messages already due are taken from the
        // controller first.
        pumpOutput(t);

        std::optional<Micros> deadline = controller_.nextDeadline();
        for (const auto& d : {hangupAt_, reconnectAt_})
            if (d && (!deadline || *d < *deadline)) deadline = d;
        // To the microsecond: the line's bytes are due 1.146 ms apart, finer
        // than poll()'s milliseconds.
        timespec timeout{};
        if (deadline) {
            // A deadline already past gives 0, and ppoll() only looks. 2,500,000 us becomes 2 s
            // and 500,000,000 ns. The cap of one hour just causes an early wake-up, after which
            // the wait is worked out anew.
            const Micros wait = std::clamp<Micros>(*deadline - now(), 0, Micros{3'600} * 1'000'000);
            timeout.tv_sec = static_cast<time_t>(wait / 1'000'000);
            timeout.tv_nsec = static_cast<long>(wait % 1'000'000) * 1000;
        }

        std::vector<pollfd> fds;
        fds.push_back({signalRead_, POLLIN, 0});
        // Which entries exist changes from pass to pass, so each one's index is noted as it is
        // added, or -1 when it is left out. The signal pipe is at index 0 in each pass.
        const int stdinIx = stdinOpen_ ? static_cast<int>(fds.size()) : -1;
        if (stdinOpen_) fds.push_back({STDIN_FILENO, POLLIN, 0});
        const int inotifyIx = watch_ >= 0 ? static_cast<int>(fds.size()) : -1;
        if (watch_ >= 0) fds.push_back({inotify_, POLLIN, 0});
        const int masterIx = pty_.isOpen() ? static_cast<int>(fds.size()) : -1;
        // POLLOUT is asked for only while bytes wait. A pty with room is writable all the time,
        // and the loop would spin.
        if (pty_.isOpen())
            fds.push_back({pty_.master(), static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0});

        if (::ppoll(fds.data(), fds.size(), deadline ? &timeout : nullptr, nullptr) < 0) {
            // A signal cut the wait short; its byte is in the pipe and the next pass finds it.
            if (errno == EINTR) continue;
            std::cerr << "rotokam-sim: " << errnoText("ppoll") << "\n";
            exitCode = 1;
            break;
        }
        // The wait may have been long, so what follows gets the time after it.
        t = now();
        if (fds[0].revents) {
            unsigned char sig = 0;
            if (::read(signalRead_, &sig, 1) == 1) {
                note(t, std::string("signal ") + std::to_string(sig) + ": ending");
                quit_ = true;
            }
        }
        // Opens and closes come before host data, so the count of openers is up to date when a
        // frame is handled.
        if (inotifyIx >= 0 && fds[inotifyIx].revents) readPtyEvents(t);
        if (masterIx >= 0 && pty_.isOpen() && fds[masterIx].revents) {
            if (fds[masterIx].revents & POLLIN) readHost(t);
            // readHost may have hung up just before; that empties pending_, and writePending then
            // does nothing.
            if (fds[masterIx].revents & POLLOUT) writePending(t);
        }
        if (stdinIx >= 0 && fds[stdinIx].revents) readStdin(t);
        if (noteRead_) noteIfAllRead(t);
    }

    t = now();
    // The link goes before the pty closes. While we hold the pty the kernel cannot give its number
    // to another process, so a link with that target is still ours.
    if (pty_.isOpen()) {
        unwatchPty();
        removeLinkIfOurs(linkPath_, linkedTarget_);
        pty_.close();
    }
    note(t, "rotokam-sim ended");
    return exitCode;
}

// Returns false when the name is taken and throws on other failures; either way the watch and the
// pty are undone. The order matters: our own open of the slave comes before the watch and is not
// counted, and the link comes last, so a host arriving through it is.
bool Simulator::connect(Micros t) {
    pty_.open();
#ifdef __linux__
    // The host's opens and closes of the port. A real port forgets the
    // exclusive mode and the unread input at the last close; ours never has
    // a last close, because we hold the slave, so we do that ourselves.
    if (inotify_ >= 0)
        watch_ = ::inotify_add_watch(inotify_, pty_.path().c_str(),
                                     IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ACCESS);
#endif
    // -1 means the number of openers cannot be known, 0 that no host has the port open. The tests
    // for 0 therefore let output through when there is no watch.
    hostOpens_ = watch_ < 0 ? -1 : 0;
    // Nothing has been written to this pty yet, so there is nothing left to be read.
    readSinceWrite_ = true;
    try {
        createLink(linkPath_, pty_.path());
    } catch (const LinkTaken& e) {
        std::cerr << "rotokam-sim: " << e.what() << "\n";
        note(t, e.what());
        unwatchPty();
        pty_.close();
        return false;
    } catch (...) {
        unwatchPty();
        pty_.close();
        throw;
    }
    linkedTarget_ = pty_.path();
    controller_.setLineUp(t, true);
    note(t, "pty " + pty_.path() + " linked as " + linkPath_);
    say(options_.port + " -> " + pty_.path());
    return true;
}

void Simulator::unwatchPty() {
#ifdef __linux__
    if (watch_ >= 0) ::inotify_rm_watch(inotify_, watch_);
#endif
    // Events still queued for the removed watch carry its old number, and readPtyEvents skips
    // them.
    watch_ = -1;
}

// Takes the line down and drops unsent output. A reconnect is scheduled only when a delay is set;
// otherwise the line stays down until a command.
void Simulator::hangup(Micros t) {
    unwatchPty();
    controller_.setLineUp(t, false);
    pending_.clear();
    pendingOffset_ = pendingBytes_ = 0;
    removeLinkIfOurs(linkPath_, linkedTarget_);
    note(t, "hang-up: pty " + pty_.path() + " closed, link removed");
    pty_.close();
    hostOpens_ = watch_ < 0 ? -1 : 0;
    say(options_.port + " hung up");
    if (reconnectAfterMs_) reconnectAt_ = t + controller_.scaledMs(*reconnectAfterMs_);
}

void Simulator::pumpOutput(Micros t) {
    std::vector<Bytes> due = controller_.takeDue(t);
    if (due.empty()) return;
    // Whether the host has the port open, as of now: its open is queued
    // before its first write returns, so a reply to any frame we have read
    // sees the open that came before it, even when poll() reported the
    // frame first.
    if (watch_ >= 0) readPtyEvents(t);
    for (Bytes& message : due) {
        // Messages are taken from the controller even when nobody can receive them, and are lost
        // as on a real line. Kept, they would reach the next host as old replies.
        if (!pty_.isOpen() || hostOpens_ == 0) {
            note(t, std::string(pty_.isOpen() ? "port closed" : "line down") + ", not sent: " + hexBytes(message));
            continue;
        }
        // A message is dropped whole, not cut. With 65,530 bytes waiting, one of 10 bytes would
        // make 65,540, over the 65,536 allowed, while a later one of 6 still fits.
        if (pendingBytes_ + message.size() > PendingLimit) {
            note(t, "host not reading, lost: " + std::to_string(message.size()) + " bytes");
            continue;
        }
        pendingBytes_ += message.size();
        pending_.push_back(std::move(message));
    }
    if (!pending_.empty()) writePending(t);
}

// Writes until the queue is empty or the pty is full. The queue keeps message order, and
// pendingOffset_ belongs to its front message only.
void Simulator::writePending(Micros t) {
    while (!pending_.empty() && pty_.isOpen()) {
        const Bytes& m = pending_.front();
        const ssize_t n = ::write(pty_.master(), m.data() + pendingOffset_, m.size() - pendingOffset_);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full pty is no failure: the queue stays as it is and the loop asks for POLLOUT.
            // Other errors discard the queue, or the same write would be tried again without end.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                note(t, errnoText("write to the pty failed"));
                pending_.clear();
                pendingOffset_ = pendingBytes_ = 0;
            }
            return;
        }
        // Traced only once the pty has accepted them, so the trace shows partial writes as they
        // happened.
        trace_.controllerBytes(t, std::span(m.data() + pendingOffset_, static_cast<std::size_t>(n)));
        if (n > 0) readSinceWrite_ = false;
        // If 4 bytes of a 10-byte message are accepted, the offset becomes 4, the total falls by
        // 4, and the next round offers the other 6.
        pendingOffset_ += static_cast<std::size_t>(n);
        pendingBytes_ -= static_cast<std::size_t>(n);
        if (pendingOffset_ == m.size()) {
            pending_.pop_front();
            pendingOffset_ = 0;
        }
    }
}

void Simulator::readHost(Micros t) {
    std::uint8_t buf[512];
    // Takes up to 512 bytes a pass. Any more keep POLLIN raised, and the next pass fetches them.
    const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
    if (n > 0) {
        controller_.receive(t, std::span(buf, static_cast<std::size_t>(n)));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // Not expected while we hold the slave open; do not spin on it.
        note(t, errnoText("read from the pty failed"));
        hangup(t);
    }
}

void Simulator::readPtyEvents(Micros t) {
#ifdef __linux__
    // Aligned because the bytes are read in place as inotify_event records. One read can return
    // several, each followed by a name of ev->len bytes.
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        // The descriptor is non-blocking, so the loop drains the queue and leaves when read()
        // finds nothing more.
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->wd != watch_) continue;
            if (ev->mask & IN_ACCESS) readSinceWrite_ = true;
            if (ev->mask & IN_OPEN) {
                ++hostOpens_;
                note(t, "host opened the port");
            }
            if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                // With two openers the first close leaves 1 and changes nothing else; the second
                // leaves 0 and resets the port below. The test keeps the count from falling to -1,
                // which means unknown.
                if (hostOpens_ > 0) --hostOpens_;
                // Another host still holds the port: not its last close.
                if (hostOpens_ > 0) {
                    note(t, "a host closed the port; another still has it open");
                    continue;
                }
                ::ioctl(pty_.slave(), TIOCNXCL);
                ::tcflush(pty_.slave(), TCIFLUSH);
                // Output meant for the host that left must not greet the next one.
                pending_.clear();
                pendingOffset_ = pendingBytes_ = 0;
                note(t, "host closed the port");
            }
        }
    }
#else
    (void)t;
#endif
}

// Answers a pending request to note that the host has read everything. While the answer is still
// no, noteRead_ stays set and the main loop asks again after each wake-up.
void Simulator::noteIfAllRead(Micros t) {
    if (!pty_.isOpen() || hostOpens_ == 0) {
        note(t, pty_.isOpen() ? "port closed: nothing to read" : "line down: nothing to read");
        noteRead_ = false;
        return;
    }
    int unread = 0;
    // Three things must hold: no bytes waiting here, a read seen since our last write, and none
    // left in the slave's input. A failing FIONREAD counts as not yet.
    if (!pending_.empty() || !readSinceWrite_ || ::ioctl(pty_.slave(), FIONREAD, &unread) != 0 || unread != 0)
        return;
    note(t, "host has read everything");
    noteRead_ = false;
}

// Collects input and runs it line by line. A read of "ab\ncd" runs "ab" and keeps "cd" until its
// newline or the end of input arrives.
void Simulator::readStdin(Micros t) {
    char buf[1024];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) stdinBuffer_.append(buf, static_cast<std::size_t>(n));
    std::size_t eol;
    // Tests quit_ for each line, so lines after a quit command are not run.
    while (!quit_ && (eol = stdinBuffer_.find('\n')) != std::string::npos) {
        const std::string line = stdinBuffer_.substr(0, eol);
        stdinBuffer_.erase(0, eol + 1);
        runCommandLine(line);
    }
    if (n <= 0) {
        // End of input. The last line may lack its newline.
        if (!stdinBuffer_.empty() && !quit_) runCommandLine(stdinBuffer_);
        stdinBuffer_.clear();
        // At its end a descriptor stays readable, so it has to leave the poll or the loop would
        // spin.
        stdinOpen_ = false;
        // Input from a file or pipe may end while the simulator goes on; on a terminal the end of
        // input means quit.
        if (stdinIsTerminal_) {
            note(t, "end of input on the terminal: ending");
            quit_ = true;
        }
    }
}

void Simulator::runCommandLine(const std::string& line) {
    // Takes its own time, since earlier lines of the same read may have taken a while.
    const Micros t = now();
    const CommandResult r = parseCommand(line);
    if (!r.command) {
        std::cerr << "rotokam-sim: " << r.error << "\n";
        note(t, "command refused: " + line + ": " + r.error);
        return;
    }
    if (r.command->kind != Command::Kind::None) note(t, "command: " + line);
    execute(t, *r.command);
}

void Simulator::execute(Micros t, const Command& c) {
    switch (c.kind) {
    case Command::Kind::None:
        break;
    case Command::Kind::Send:
        controller_.unsolicited(t, c.bytes);
        break;
    case Command::Kind::Fault:
        if (c.fault.id == FaultId::HangupAfter) {
            // A new setting replaces a running countdown, and the delay counts from this command.
            hangupAt_.reset();
            if (c.fault.on) hangupAt_ = t + controller_.scaledMs(c.fault.ms);
        } else if (c.fault.id == FaultId::ReconnectAfter) {
            reconnectAfterMs_.reset();
            reconnectAt_.reset();
            if (c.fault.on) {
                reconnectAfterMs_ = c.fault.ms;
                // With the line already down the countdown starts now. With the line up the delay
                // is only stored, for the next hang-up to use.
                if (!pty_.isOpen()) reconnectAt_ = t + controller_.scaledMs(c.fault.ms);
            }
        } else {
            // The controller takes its faults as a whole, so one is changed in a copy and the
            // others keep their values.
            Faults f = controller_.faults();
            applyFault(c.fault, f);
            controller_.setFaults(t, f);
        }
        break;
    case Command::Kind::ClearFaults:
        controller_.setFaults(t, Faults{});
        hangupAt_.reset();
        reconnectAt_.reset();
        reconnectAfterMs_.reset();
        break;
    case Command::Kind::Identity: {
        // Starts from the current identity, so a part the command leaves out stays as it is.
        Identity id = controller_.identity();
        if (c.kindByte) id.kindByte = *c.kindByte;
        if (c.serial) id.serial = *c.serial;
        controller_.setIdentity(id);
        break;
    }
    case Command::Kind::Hangup:
        if (pty_.isOpen()) hangup(t);
        else std::cerr << "rotokam-sim: hangup: already hung up\n";
        break;
    case Command::Kind::Reconnect:
        if (pty_.isOpen()) {
            // The delay is set aside so that this hang-up schedules no reconnect of its own, then
            // put back for later ones.
            const auto keep = reconnectAfterMs_;
            reconnectAfterMs_.reset();
            hangup(t);
            reconnectAfterMs_ = keep;
        }
        // The command reconnects at once, so a reconnect still scheduled is dropped; left in
        // place, it would connect a second time and replace the new pty.
        reconnectAt_.reset();
        try {
            connect(t);
        } catch (const std::exception& e) {
            std::cerr << "rotokam-sim: reconnect failed: " << e.what() << "\n";
        }
        break;
    case Command::Kind::NoteRead:
        noteRead_ = true;
        // Checked at once, since the host may have read everything already and no further event
        // would wake the loop.
        noteIfAllRead(t);
        break;
    case Command::Kind::Quit:
        // The main loop sees this after finishing its current pass, then removes the link and
        // closes the pty.
        quit_ = true;
        break;
    case Command::Kind::Help:
        std::cerr << usageText();
        break;
    }
}

}  // namespace rotosim
