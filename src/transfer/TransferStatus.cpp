// The transfer's per-second tick, state and status texts.
#include "transfer/BaseTransfer.h"

void BaseTransfer::SecondsTick() {}
