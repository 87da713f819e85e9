// A stand-in for the system ssh in the desktop's terminal tests: put first on
// PATH under the name "ssh", it reports how it was started and then acts on
// what is typed into its terminal.
//
// At start it writes $FAKE_SSH_DIR/<pid>.json: its arguments, TERM, working
// folder, whether it leads its session and owns its terminal, the window
// size, its blocked and non-default signals and its open descriptors. Then it
// puts the terminal in raw mode (no echo, no output processing) and reads
// commands, one per line (\r or \n):
//   size           prints "size <rows>x<cols>"
//   exit N         exits with status N
//   term           ends through SIGTERM
//   flood N        prints N pattern bytes, then "flood done"
//   stall S        reads nothing for S seconds, then prints "took <bytes>"
//                  with how many bytes were waiting by then
//   anything else  prints "got:" and the line in upper case
// Everything it prints is also appended to <pid>.out; each SIGHUP appends
// "hup" to <pid>.events, and it exits 129 shortly after the first.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string dir;
volatile sig_atomic_t hung_up = 0;

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string List(const std::vector<int>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

void Append(const std::string& name, const char* data, size_t n) {
  int fd = open((dir + "/" + std::to_string(getpid()) + name).c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w <= 0) break;
    data += w;
    n -= static_cast<size_t>(w);
  }
  close(fd);
}

void Out(const std::string& s) {
  Append(".out", s.data(), s.size());
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) std::_Exit(70);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void OnHangUp(int) {
  hung_up = 1;
  static const char line[] = "hup\n";
  // open/write are async-signal-safe; the path was made before.
  Append(".events", line, sizeof line - 1);
}

void Report(int argc, char** argv) {
  std::string j = "{\"args\":[";
  for (int i = 1; i < argc; ++i) j += (i > 1 ? "," : "") + Quote(argv[i]);
  const char* term = std::getenv("TERM");
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  j += "],\"term\":" + (term ? Quote(term) : std::string("null"));
  j += ",\"cwd\":" + Quote(cwd);
  j += ",\"session_leader\":" + std::string(getsid(0) == getpid() ? "true" : "false");
  bool owns = tcgetsid(0) == getsid(0) && tcgetpgrp(0) == getpgrp();
  j += ",\"owns_terminal\":" + std::string(owns ? "true" : "false");
  const char* t0 = ttyname(0);
  std::string tty = t0 ? t0 : "";
  bool same = !tty.empty();
  for (int fd = 1; fd <= 2; ++fd) {
    const char* t = ttyname(fd);
    same = same && t != nullptr && tty == t;
  }
  j += ",\"stdio_is_terminal\":" + std::string(same ? "true" : "false");
  winsize ws{};
  ioctl(0, TIOCGWINSZ, &ws);
  j += ",\"rows\":" + std::to_string(ws.ws_row) + ",\"cols\":" + std::to_string(ws.ws_col);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::vector<int> blocked, not_default;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&mask, s) == 1) blocked.push_back(s);
    struct sigaction sa {};
    if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL) not_default.push_back(s);
  }
  j += ",\"blocked\":" + List(blocked) + ",\"not_default\":" + List(not_default);
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != dirfd(d)) fds.push_back(fd);
    }
    closedir(d);
  }
  j += ",\"fds\":" + List(fds) + "}\n";
  std::string path = dir + "/" + std::to_string(getpid()) + ".json";
  std::string tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "we")) {
    std::fputs(j.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

void Command(const std::string& line) {
  if (line == "size") {
    winsize ws{};
    ioctl(0, TIOCGWINSZ, &ws);
    Out("size " + std::to_string(ws.ws_row) + "x" + std::to_string(ws.ws_col) + "\n");
  } else if (line.rfind("exit ", 0) == 0) {
    std::exit(std::atoi(line.c_str() + 5));
  } else if (line == "term") {
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
  } else if (line.rfind("flood ", 0) == 0) {
    long n = std::atol(line.c_str() + 6);
    std::string chunk;
    for (int i = 0; i < 65536; ++i) chunk += static_cast<char>((i * 7 + i / 251) & 0xff);
    for (long done = 0; done < n;) {
      long k = std::min<long>(n - done, static_cast<long>(chunk.size()));
      Out(chunk.substr(0, static_cast<size_t>(k)));
      done += k;
    }
    Out("flood done\n");
  } else if (line.rfind("stall ", 0) == 0) {
    sleep(static_cast<unsigned>(std::atoi(line.c_str() + 6)));
    int waiting = 0;
    ioctl(0, FIONREAD, &waiting);
    Out("took " + std::to_string(waiting) + "\n");
  } else {
    std::string up = line;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Out("got:" + up + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* d = std::getenv("FAKE_SSH_DIR");
  dir = d ? d : "/tmp";
  Report(argc, argv);
  struct sigaction sa {};
  sa.sa_handler = OnHangUp;  // no SA_RESTART: a read in progress ends
  sigaction(SIGHUP, &sa, nullptr);
  termios t;
  if (tcgetattr(0, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
  }
  Out("ready\n");
  std::string line;
  char buf[65536];
  for (;;) {
    if (hung_up) {
      usleep(500 * 1000);  // time for a second hang-up to show
      std::_Exit(129);
    }
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 3;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\r' || c == '\n') {
        if (!line.empty()) Command(line);
        line.clear();
      } else {
        line += c;
      }
    }
  }
}
