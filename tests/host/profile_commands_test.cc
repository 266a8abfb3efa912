// The commands "profiles.*" through the bridge.

#include <gtest/gtest.h>
