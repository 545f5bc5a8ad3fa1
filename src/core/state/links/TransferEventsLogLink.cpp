#include "core/state/links/TransferEventsLogLink.h"

#include <utility>

namespace {

TransferEventsLogMaker& MakerSlot() {
    static TransferEventsLogMaker maker;
    return maker;
}

}  // namespace

void SetTransferEventsLogMaker(TransferEventsLogMaker maker) { MakerSlot() = std::move(maker); }

std::unique_ptr<TransferEventsLog> MakeTransferEventsLog(CoreServices& core) {
    const TransferEventsLogMaker& maker = MakerSlot();
    return maker ? maker(core) : nullptr;
}
