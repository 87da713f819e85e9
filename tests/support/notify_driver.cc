// Shows one desktop notification through notify::Send, so that end-to-end
// tests can check what a notification server receives.
//
//   notify_driver TITLE BODY
//
// Exit status 0 when the notifier succeeded; otherwise "error: <text>" on
// standard error and exit status 1. Usage errors exit with status 2.
#include <cstdio>

#include "notify/notify.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: notify_driver TITLE BODY\n");
    return 2;
  }
  auto sent = zorvan::notify::Send(zorvan::base::Context::Background(), argv[1], argv[2]);
  if (!sent) {
    std::fprintf(stderr, "error: %s\n", sent.error().message().c_str());
    return 1;
  }
  return 0;
}
