// The commands "summary.*" through the bridge.

#include <gtest/gtest.h>
