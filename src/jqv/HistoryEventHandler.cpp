#include "jqv/HistoryEventHandler.h"

#include <utility>

#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

HistoryEvent::HistoryEvent(uint32_t kind_, Timestamp time_, int32_t type_, uint64_t code_, std::string text_,
                           std::string source_, ByteVector&& data_, std::string meta_)
    : kind(kind_),
      time(time_),
      type(type_),
      code(code_),
      text(std::move(text_)),
      source(std::move(source_)),
      meta(std::move(meta_)),
      data(std::move(data_)) {
    if (kind == 0) ReportAssertFailure(QS_ASSERT_SOURCE("jqv/HistoryEventHandler"), __LINE__, kAssertCode);
    if (data.empty()) data.Assign("{}", 2);
}

std::shared_ptr<HistoryEvent> MakeHistoryEvent(uint32_t kind, int32_t type, uint64_t code, std::string text,
                                               std::string source, ByteVector&& data) {
    return std::make_shared<HistoryEvent>(kind, Timestamp::FromSeconds(CoreWallNow.load(std::memory_order_relaxed)),
                                          type, code, std::move(text), std::move(source), std::move(data),
                                          std::string());
}
