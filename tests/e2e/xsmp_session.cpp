// xsmp-session: a small X session manager for the end-to-end tests. It
// speaks the desktop's session-management protocol (XSMP over ICE) as a
// desktop's own session manager does, so that a test can log out with a
// program running.
//
// It prints "SESSION_MANAGER=<address>" first (the value the clients find in
// their environment), then one line per event: "registered", "save-done",
// "interact-request", "closed", and "restart-hint N" when a client sets its
// restart style (0 if running, 1 anyway, 2 immediately, 3 never). Commands
// on standard input, one a line:
//   checkpoint   ask every client to save its state, the session going on
//   logout       ask every client to save for the end of the session, then
//                tell it to die once it has saved
//   quit         end
// A new client gets the initial checkpoint that session managers send to
// every client that registers afresh.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Client {
  SmsConn sms = nullptr;
  bool shuttingDown = false;
};

std::vector<Client*> g_clients;
std::vector<IceConn> g_connections;

void Say(const char* event) {
  std::printf("%s\n", event);
  std::fflush(stdout);
}

Status RegisterClient(SmsConn sms, SmPointer, char*) {
  char* id = SmsGenerateClientID(sms);
  Status ok = SmsRegisterClientReply(sms, id);
  std::free(id);
  Say("registered");
  SmsSaveYourself(sms, SmSaveLocal, False, SmInteractStyleNone, False);
  return ok;
}

void InteractRequest(SmsConn sms, SmPointer, int) {
  Say("interact-request");
  SmsInteract(sms);
}

void InteractDone(SmsConn, SmPointer, Bool cancel) { Say(cancel ? "interact-cancelled" : "interact-done"); }

void SaveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) {}

void Phase2Request(SmsConn sms, SmPointer) { SmsSaveYourselfPhase2(sms); }

void SaveYourselfDone(SmsConn sms, SmPointer data, Bool) {
  auto* client = static_cast<Client*>(data);
  Say("save-done");
  if (client->shuttingDown) {
    SmsDie(sms);
  } else {
    SmsSaveComplete(sms);
  }
}

// Closes a connection that has ended and forgets it.
void Forget(IceConn ice) {
  IceSetShutdownNegotiation(ice, False);
  IceCloseConnection(ice);
  g_connections.erase(std::remove(g_connections.begin(), g_connections.end(), ice), g_connections.end());
  Say("closed");
}

void CloseConnection(SmsConn sms, SmPointer data, int count, char** reasons) {
  auto* client = static_cast<Client*>(data);
  SmFreeReasons(count, reasons);
  IceConn ice = SmsGetIceConnection(sms);
  SmsCleanUp(sms);
  g_clients.erase(std::remove(g_clients.begin(), g_clients.end(), client), g_clients.end());
  delete client;
  Forget(ice);
}

void SetProperties(SmsConn, SmPointer, int count, SmProp** props) {
  for (int i = 0; i < count; ++i) {
    const SmProp* p = props[i];
    // A CARD8, which some clients send in a wider value: its first byte.
    if (std::strcmp(p->name, SmRestartStyleHint) == 0 && p->num_vals == 1 && p->vals[0].length >= 1) {
      char line[32];
      std::snprintf(line, sizeof line, "restart-hint %d", *static_cast<const unsigned char*>(p->vals[0].value));
      Say(line);
    }
    SmFreeProperty(props[i]);
  }
  std::free(props);
}

void DeleteProperties(SmsConn, SmPointer, int count, char** names) {
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

void GetProperties(SmsConn sms, SmPointer) { SmsReturnProperties(sms, 0, nullptr); }

Status NewClient(SmsConn sms, SmPointer, unsigned long* mask, SmsCallbacks* cb, char**) {
  auto* client = new Client;
  client->sms = sms;
  g_clients.push_back(client);
  *mask = 0;
  std::memset(cb, 0, sizeof *cb);
#define RK_CALLBACK(field, fn, bit)   \
  cb->field.callback = fn;            \
  cb->field.manager_data = client;    \
  *mask |= bit;
  RK_CALLBACK(register_client, RegisterClient, SmsRegisterClientProcMask)
  RK_CALLBACK(interact_request, InteractRequest, SmsInteractRequestProcMask)
  RK_CALLBACK(interact_done, InteractDone, SmsInteractDoneProcMask)
  RK_CALLBACK(save_yourself_request, SaveYourselfRequest, SmsSaveYourselfRequestProcMask)
  RK_CALLBACK(save_yourself_phase2_request, Phase2Request, SmsSaveYourselfP2RequestProcMask)
  RK_CALLBACK(save_yourself_done, SaveYourselfDone, SmsSaveYourselfDoneProcMask)
  RK_CALLBACK(close_connection, CloseConnection, SmsCloseConnectionProcMask)
  RK_CALLBACK(set_properties, SetProperties, SmsSetPropertiesProcMask)
  RK_CALLBACK(delete_properties, DeleteProperties, SmsDeletePropertiesProcMask)
  RK_CALLBACK(get_properties, GetProperties, SmsGetPropertiesProcMask)
#undef RK_CALLBACK
  return 1;
}

// Every client on this machine is welcome: the test runs its own session.
Bool AnyHost(char*) { return True; }

}  // namespace

int main() {
  char error[256] = "";
  if (!SmsInitialize("rotokam-tests", "1.0", NewClient, nullptr, AnyHost, sizeof error, error)) {
    std::fprintf(stderr, "xsmp-session: %s\n", error);
    return 1;
  }
  int count = 0;
  IceListenObj* listeners = nullptr;
  if (!IceListenForConnections(&count, &listeners, sizeof error, error)) {
    std::fprintf(stderr, "xsmp-session: %s\n", error);
    return 1;
  }
  for (int i = 0; i < count; ++i) IceSetHostBasedAuthProc(listeners[i], AnyHost);
  char* ids = IceComposeNetworkIdList(count, listeners);
  std::printf("SESSION_MANAGER=%s\n", ids);
  std::fflush(stdout);
  std::free(ids);

  std::string input;
  for (bool quit = false; !quit;) {
    std::vector<pollfd> fds;
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    for (int i = 0; i < count; ++i) fds.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
    for (IceConn c : g_connections) fds.push_back({IceConnectionNumber(c), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;

    if (fds[0].revents) {
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      input.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
        const std::string line = input.substr(0, nl);
        if (line == "quit") quit = true;
        for (Client* client : std::vector<Client*>(g_clients)) {
          if (line == "checkpoint") {
            SmsSaveYourself(client->sms, SmSaveLocal, False, SmInteractStyleNone, False);
          } else if (line == "logout") {
            client->shuttingDown = true;
            SmsSaveYourself(client->sms, SmSaveBoth, True, SmInteractStyleAny, False);
          }
        }
      }
    }
    for (int i = 0; i < count; ++i) {
      if (!fds[1 + static_cast<size_t>(i)].revents) continue;
      IceAcceptStatus status;
      IceConn c = IceAcceptConnection(listeners[i], &status);
      if (!c) continue;
      // The connection is set up by the messages that follow.
      IceConnectStatus state;
      while ((state = IceConnectionStatus(c)) == IceConnectPending) {
        if (IceProcessMessages(c, nullptr, nullptr) == IceProcessMessagesIOError) break;
      }
      if (state == IceConnectAccepted) {
        g_connections.push_back(c);
      } else {
        IceCloseConnection(c);
      }
    }
    for (size_t i = 1 + static_cast<size_t>(count); i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      IceConn c = g_connections[i - 1 - static_cast<size_t>(count)];
      if (IceProcessMessages(c, nullptr, nullptr) == IceProcessMessagesIOError) Forget(c);
      break;  // the list may have changed: poll again
    }
  }
  for (Client* client : g_clients) {
    SmsCleanUp(client->sms);
    delete client;
  }
  for (IceConn c : g_connections) {
    IceSetShutdownNegotiation(c, False);
    IceCloseConnection(c);
  }
  IceFreeListenObjs(count, listeners);
  return 0;
}
