// AllocationTest
#include <gtest/gtest.h>
