// Compiled only by the freestanding check: the part of the library that the
// SMM build compiles differently, with the SMM build's switch.
#define SUPPORT_LIB_SMM 1
#include "SupportLibInit.cpp"
