#include "tests/support/device_fixture.h"

namespace korvane::test {
namespace {

TEST(DeviceObject, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace korvane::test
