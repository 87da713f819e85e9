#include "base/output.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zorvan::base {
namespace {

TEST(Output, BrokenPipeIsFoundThroughWrapping) {
  EXPECT_EQ(WriteError(ENOSPC).message(), "write: No space left on device");
  EXPECT_TRUE(IsBrokenPipe(WriteError(EPIPE)));
  EXPECT_TRUE(IsBrokenPipe(Error::Wrapf("ledger", WriteError(EPIPE))));
  EXPECT_FALSE(IsBrokenPipe(WriteError(ENOSPC)));
  // The same text without the payload is not a write to standard output.
  EXPECT_FALSE(IsBrokenPipe(Error("write: Broken pipe")));
}

}  // namespace
}  // namespace zorvan::base
