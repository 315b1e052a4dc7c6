// Compiled against one layer to show what it may include: against the
// engine's layer this builds; against the transaction layer below it, the
// include must not be found.
#include "evm/evm.h"

int qevmLayerProbe() { return 0; }
