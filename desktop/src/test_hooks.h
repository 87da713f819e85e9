// Hooks that let the end-to-end tests drive the real window: load pages at
// chosen addresses, run script in them, decide what the page sees as online,
// and catch navigations before they reach the network. They exist only in
// builds configured with ZORVAN_TEST_HOOKS, and act only when the test names
// its control socket in ZORVAN_DESKTOP_TEST_CONTROL.
#pragma once

#include <webkit2/webkit2.h>

namespace zorvan::desktop {

class App;
class Channel;
class WebWindow;

#ifdef ZORVAN_TEST_HOOKS
void TestHooksOnWebContext(WebKitWebContext* ctx, WebKitWebsiteDataManager* mgr);
void TestHooksOnWindow(WebWindow& w);
// Connects to the test's control socket. Besides driving the page, the test
// can call a native command's handler directly, past the access checker:
// the way to reach the commands that no page is granted.
void TestHooksOnRun(App& app);
// Keeps the last channel a page passed to a command, so that the test can
// send through it.
void TestHooksOnChannel(const Channel& channel);
#else
inline void TestHooksOnWebContext(WebKitWebContext*, WebKitWebsiteDataManager*) {}
inline void TestHooksOnWindow(WebWindow&) {}
inline void TestHooksOnRun(App&) {}
inline void TestHooksOnChannel(const Channel&) {}
#endif

}  // namespace zorvan::desktop
