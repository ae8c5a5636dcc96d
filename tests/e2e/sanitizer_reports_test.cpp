// The stack's own check of its processes: a sanitizer report of any of them fails the test.
#include "stack.h"

#include <gtest/gtest-spi.h>

namespace e2e {
namespace {

#ifdef OMBRIX_LEAK_ON_PURPOSE_BIN
TEST(StackChecks, ALeakInAProcessOfTheStackFailsTheTestThatStartedIt)
{
    EXPECT_NONFATAL_FAILURE(
        {
            Stack s;
            run_program(OMBRIX_LEAK_ON_PURPOSE_BIN, {});
        },
        "LeakSanitizer: detected memory leaks");
}
#endif

}  // namespace
}  // namespace e2e
