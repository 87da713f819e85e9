// zorvan-desktop: one window that shows the built-in boot page and then the
// marketplace's web console, with the native commands the console calls.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "app.h"
#include "app_context.h"
#include "commands.h"
#include "plugins.h"
#include "registries.h"

namespace {

using zorvan::desktop::AppContext;

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  zorvan::desktop::AssetTable assets;
  std::optional<AppContext> result;
};

void* BuildContextThread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  auto ctx = zorvan::desktop::BuildContext(std::move(job->assets));
  if (!ctx) {
    std::fprintf(stderr, "building the application context failed: %s\n",
                 ctx.error().message().c_str());
    return nullptr;
  }
  job->result.emplace(std::move(*ctx));
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB
// stack, waiting for it; ends the process with status 101 on failure.
AppContext MakeContext() {
  ContextJob job{zorvan::desktop::BootPageAssets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, BuildContextThread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: Os { code: %d, message: \"%s\" }\n",
                 rc, std::strerror(rc));
    std::fflush(stderr);
    std::exit(101);
  }
#ifdef __linux__
  pthread_setname_np(thread, "context");
#endif
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the generated application context failed while being created\n");
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace

int main() {
  using namespace zorvan::desktop;
  // A write to a child that has closed its input comes back as an error.
  std::signal(SIGPIPE, SIG_IGN);

  AppBuilder builder;
  builder.plugin(std::make_unique<HttpPlugin>())
      .plugin(std::make_unique<ShellPlugin>())
      .manage(std::make_shared<Tunnels>())
      .manage(std::make_shared<Terminals>())
      .invoke_handler(&CommandHandler);

  auto app = builder.Build(MakeContext());
  if (!app) {
    std::fprintf(stderr, "error while running the Zorvan app: %s\n",
                 app.error().message().c_str());
    std::fflush(stderr);
    return 101;
  }
  int status = (*app)->Run();
  std::fflush(stdout);
  std::fflush(stderr);
  // The event loop is over and the plug-ins have done their end-of-process
  // work; end without tearing down the web view's processes one by one.
  std::_Exit(status);
}
