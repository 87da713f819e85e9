/*
 * Runs a task on a detached thread and reports a failed thread start on standard error without
 * throwing.
 */
#include "tasks.h"

#include <cstdio>
#include <system_error>
#include <thread>

namespace zorvan::desktop {

void SpawnTask(std::move_only_function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "zorvan-desktop: cannot start a task: %s\n", e.what());
  }
}

}  // namespace zorvan::desktop
