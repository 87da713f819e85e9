// The two scripts the bridge puts into every frame of the window.
#pragma once

namespace zorvan::desktop {

// The script world in which the bridge's own script runs. The page's scripts
// cannot see into it, so what it reads (its frame's address) and whom it
// talks to (the native message handler) are out of the page's reach.
inline constexpr char kBridgeWorld[] = "zorvan-bridge";
inline constexpr char kBridgeHandler[] = "ipc";

// The bridge, in its own world: takes the page's calls from DOM events, adds
// the frame's real address and its document's id, posts them to native code
// and hands the answers back as DOM events. It also delivers channel
// messages to the page, but only to the document that made the channel.
extern const char kBridgeScript[];

// The page's side, in the page's world: window.__ZORVAN_IPC__ with
// invoke(command, args) -> Promise and Channel(onmessage).
extern const char kPageApiScript[];

}  // namespace zorvan::desktop
