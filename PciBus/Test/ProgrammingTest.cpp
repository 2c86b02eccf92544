// ProgrammingTest
#include <gtest/gtest.h>
