// Compiled only by the freestanding check: the shared PCI access forms
// stand on their own.
#include "PciLibForms.h"
