// The commands "knowledge.*" through the bridge.

#include <gtest/gtest.h>
