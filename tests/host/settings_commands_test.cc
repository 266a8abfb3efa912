// The commands "settings.*" through the bridge.

#include <gtest/gtest.h>
