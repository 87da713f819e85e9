// The task runtime of the native commands that wait (for a child, its first
// line, its end): every task gets a thread of its own, so a task that waits
// for half a minute, or as long as a tunnel lives, never holds up another.
// Tasks are detached: nobody awaits or cancels them.
#pragma once

#include <functional>

namespace zorvan::desktop {

// Runs `task` on a new thread. When no thread can be made, `task` is
// dropped unrun (a call it carried is then rejected by its Reply).
void SpawnTask(std::move_only_function<void()> task);

}  // namespace zorvan::desktop
