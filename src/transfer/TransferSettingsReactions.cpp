// What the transfer does when one of its settings changes.
#include "transfer/BaseTransfer.h"

void BaseTransfer::OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                                    const TransferSettings::BaseVal* old) {
    ApplySettings(id, now, old);
}

void BaseTransfer::ApplySettings(uint64_t, const TransferSettings::BaseVal*, const TransferSettings::BaseVal*) {}
