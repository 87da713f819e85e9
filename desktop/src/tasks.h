// The task runtime on which the slow native commands run: a small pool of
// threads, started on first use, that runs tasks nobody awaits or cancels.
#pragma once

#include <functional>

namespace zorvan::desktop {

void SpawnTask(std::function<void()> task);

}  // namespace zorvan::desktop
