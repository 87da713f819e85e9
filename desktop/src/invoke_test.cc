#include "invoke.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <thread>
#include <vector>

namespace zorvan::desktop {
namespace {

struct Answer {
  bool ok;
  Json value;
};

void RunMainLoop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(Reply, AnswersOnceAndNeverLeavesThePageWaiting) {
  std::vector<Answer> got;
  {
    Reply r([&](bool ok, Json v) { got.push_back({ok, std::move(v)}); });
    Reply copy = r;
    copy.Resolve(Json{{"a", 1}});
    r.Reject("too late");
    EXPECT_TRUE(r.answered());
  }
  RunMainLoop();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].value, (Json{{"a", 1}}));

  // Dropped unanswered (a task that ended without a word): the page's call
  // fails rather than hanging.
  got.clear();
  { Reply r([&](bool ok, Json v) { got.push_back({ok, std::move(v)}); }); }
  RunMainLoop();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
  EXPECT_TRUE(got[0].value.is_string());

  // Answered from another thread, delivered on the thread that runs the
  // main context.
  got.clear();
  std::thread::id delivered_on;
  Reply r([&](bool ok, Json v) {
    delivered_on = std::this_thread::get_id();
    got.push_back({ok, std::move(v)});
  });
  std::thread([r] { r.Reject("from a task"); }).join();
  EXPECT_TRUE(got.empty());
  RunMainLoop();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, Json("from a task"));
  EXPECT_EQ(delivered_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace zorvan::desktop
