// AggregationTest
#include <gtest/gtest.h>
