#include "util/path/CloudPath.h"

std::string_view pathvector_detail::CloudRootView(std::string_view text) {
    return CloudPathT<std::string_view>(text, false).GetRootView();
}
